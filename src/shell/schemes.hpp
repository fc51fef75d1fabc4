// The two schemes of the web view: kestrune://app/ serves the embedded page, and
// kestrune-media://localhost/<path> serves local media files with Range support.
#pragma once

#include <webkit2/webkit2.h>

#include "shell/app.hpp"

namespace kestrune::shell {

void register_schemes(App& app, WebKitWebContext* ctx);

}  // namespace kestrune::shell
