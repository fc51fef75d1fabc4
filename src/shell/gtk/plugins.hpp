// The framework's plugins. Each page-facing service is "plugin:<name>|<command>".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/gtk/app.hpp"
#include "shell/plugin_args.hpp"
#include "shell/single_instance.hpp"

namespace kestrune::shell {

using SecondInstanceHandler =
    std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>;

Plugin single_instance_plugin(SecondInstanceHandler on_second_instance);
// Gives up the lock and socket, so a relaunched process can take them.
void release_single_instance();
Plugin window_state_plugin();
Plugin os_info_plugin();
Plugin shell_plugin();
Plugin fs_plugin();
Plugin dialog_plugin();
Plugin notification_plugin();
Plugin clipboard_plugin();
// Pop-up menus built by the page (the edit menu).
Plugin menu_plugin();
Plugin process_plugin();

// Core services every application has: window control, events, paths.
Plugin window_plugin();
Plugin event_plugin();
Plugin path_plugin();

// Every plugin, in the order the app registers them: init and window_created run in this
// order, so the single-instance check comes before anything else starts.
std::vector<Plugin> registered_plugins(SecondInstanceHandler on_second_instance);

inline void answer(Invocation& inv, commands::Value v) {
  inv.reply(commands::Answer::success(std::move(v)));
}
inline void answer_null(Invocation& inv) {
  inv.reply(commands::Answer::success(nullptr));
}

}  // namespace kestrune::shell
