#include "app.hpp"

namespace kestrune::service {

void install_all(Context& ctx) {
  install_sessions(ctx);
  install_support(ctx);
  install_reports(ctx);
  install_front_api(ctx);
}

}  // namespace kestrune::service
