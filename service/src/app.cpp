#include "app.hpp"

namespace kestrune::service {

void install_all(Context& ctx) {
  install_sessions(ctx);
}

}  // namespace kestrune::service
