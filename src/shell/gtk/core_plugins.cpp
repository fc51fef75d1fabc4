// Window control, the shared event channel and path services for the page, and the order
// every plugin is registered in.
#include <cstdio>

#include "json_args.hpp"
#include "platform/platform.hpp"
#include "shell/gtk/plugins.hpp"
#include "shell/gtk/window.hpp"

namespace kestrune::shell {

namespace {

// The window a call acts on: the one named by `label`, else the caller's.
Window& target(Invocation& inv) {
  if (auto label = plugin_args::optional_string(inv.args, "label")) {
    if (Window* w = inv.app.window(*label)) return *w;
    // An unknown label is an error and does not fall back to the caller, so a command cannot act
    // on a window other than the one named.
    throw std::runtime_error("window not found: " + *label);
  }
  if (!inv.window) throw std::runtime_error("no window for this call");
  return *inv.window;
}

// Turns a Window method without arguments into a command. target throws before the method runs
// when there is no window, so the null answer is sent only after the method has returned.
PluginCommand on_window(void (Window::*fn)()) {
  return [fn](Invocation& inv) {
    (target(inv).*fn)();
    answer_null(inv);
  };
}
// The same for a question: the method's bool becomes the answer.
PluginCommand ask_window(bool (Window::*fn)() const) {
  return [fn](Invocation& inv) { answer(inv, (target(inv).*fn)()); };
}

// Takes a colour string that GDK can parse, or three or four numbers from 0 to 255, and gives
// channels from 0 to 1. [255, 0, 51] becomes 1, 0, 0.2 with alpha 1, because a missing fourth
// number counts as 255.
bool parse_color(const nlohmann::json& v, GdkRGBA& out) {
  if (v.is_string()) return gdk_rgba_parse(&out, v.get_ref<const std::string&>().c_str());
  if (v.is_array() && (v.size() == 3 || v.size() == 4)) {
    double c[4] = {0, 0, 0, 255};
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (!v[i].is_number()) return false;
      c[i] = v[i].get<double>();
      // Values are gathered in c first, so an array that fails here leaves out unchanged.
      if (c[i] < 0 || c[i] > 255) return false;
    }
    out = {c[0] / 255, c[1] / 255, c[2] / 255, c[3] / 255};
    return true;
  }
  return false;
}

}  // namespace

// The keys are the part after the bar in the page's command name: "plugin:window|hide" reaches
// "hide" here.
Plugin window_plugin() {
  Plugin p;
  p.name = "window";
  p.commands["show"] = on_window(&Window::show);
  p.commands["hide"] = on_window(&Window::hide);
  p.commands["minimize"] = on_window(&Window::minimize);
  p.commands["unminimize"] = on_window(&Window::unminimize);
  p.commands["maximize"] = on_window(&Window::maximize);
  p.commands["unmaximize"] = on_window(&Window::unmaximize);
  p.commands["toggle_maximize"] = on_window(&Window::toggle_maximize);
  p.commands["set_focus"] = on_window(&Window::focus);
  p.commands["start_dragging"] = on_window(&Window::begin_move_drag);
  p.commands["close"] = on_window(&Window::request_close);
  p.commands["destroy"] = on_window(&Window::destroy);
  p.commands["is_maximized"] = ask_window(&Window::is_maximized);
  p.commands["is_visible"] = ask_window(&Window::is_visible);
  p.commands["is_focused"] = ask_window(&Window::is_focused);
  p.commands["set_title"] = [](Invocation& inv) {
    target(inv).set_title(plugin_args::string(inv.args, "title"));
    answer_null(inv);
  };
  p.commands["set_theme"] = [](Invocation& inv) {
    // A theme that is not given becomes the empty string, which passes the check below and goes to
    // set_theme as it is.
    auto theme = plugin_args::optional_string(inv.args, "theme").value_or("");
    if (!theme.empty() && theme != "light" && theme != "dark")
      throw std::runtime_error("invalid args `theme`: expected \"light\", \"dark\" or null");
    target(inv).set_theme(theme);
    answer_null(inv);
  };
  p.commands["set_background_color"] = [](Invocation& inv) {
    GdkRGBA c{};
    auto it = inv.args.is_object() ? inv.args.find("color") : inv.args.end();
    // Arguments that are no object, a missing colour and one that parse_color turns down end in
    // the same error, before a window is looked up.
    if (!inv.args.is_object() || it == inv.args.end() || !parse_color(*it, c))
      throw std::runtime_error("invalid args `color`: expected \"#rrggbb\" or [r, g, b, a]");
    target(inv).set_background(c);
    answer_null(inv);
  };
  // While on, a close request (the window's close control, or "close") goes to the page
  // as the event "kestrune://close-requested" and the window stays open.
  p.commands["set_close_intercept"] = [](Invocation& inv) {
    target(inv).set_close_intercepted(plugin_args::flag(inv.args, "enabled", true));
    answer_null(inv);
  };
  return p;
}

Plugin event_plugin() {
  Plugin p;
  p.name = "event";
  // The page's own events take the same way as native ones, so every listener sees both.
  p.commands["emit"] = [](Invocation& inv) {
    std::string event = plugin_args::string(inv.args, "event");
    // An event without a payload is sent with null. emit goes to every window, so the calling page
    // gets its own event back as well.
    nlohmann::json payload = inv.args.contains("payload") ? inv.args["payload"] : nlohmann::json();
    inv.app.emit(event, payload);
    answer_null(inv);
  };
  return p;
}

Plugin path_plugin() {
  Plugin p;
  p.name = "path";
  p.commands["app_data_dir"] = [](Invocation& inv) { answer(inv, platform::app_data_dir()); };
  return p;
}

// The order matters: Builder::run calls the init hooks in the order of its plugin list, and
// create_window does the same with the window hooks. Single instance comes first here, so,
// registered in this order, its init runs ahead of the others. It also needs the handler as an
// argument, which the factories in the table do not take.
std::vector<Plugin> registered_plugins(SecondInstanceHandler on_second_instance) {
  static constexpr Plugin (*kAfterSingleInstance[])() = {
      window_state_plugin, os_info_plugin,      shell_plugin,     fs_plugin,
      dialog_plugin,       notification_plugin, clipboard_plugin, menu_plugin,
      process_plugin,      window_plugin,       event_plugin,     path_plugin,
  };
  std::vector<Plugin> all;
  all.push_back(single_instance_plugin(std::move(on_second_instance)));
  for (auto make : kAfterSingleInstance) all.push_back(make());
  return all;
}

}  // namespace kestrune::shell
