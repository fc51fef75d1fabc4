// Plugins that hold a place in the registration order but offer the page nothing yet.
#include "shell/gtk/plugins.hpp"

namespace kestrune::shell {

// The page fetches nothing from the network itself so far.
Plugin http_plugin() {
  return Plugin{"http", {}, {}, {}};
}

// Its feed and key come with the update module; see src/updates.hpp.
Plugin updater_plugin() {
  return Plugin{"updater", {}, {}, {}};
}

// No shortcut is bound.
Plugin global_shortcut_plugin() {
  return Plugin{"global-shortcut", {}, {}, {}};
}

}  // namespace kestrune::shell
