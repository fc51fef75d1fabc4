#include "runtime_err.hpp"
