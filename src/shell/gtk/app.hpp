// Our web-view application layer: an application built from plugins, with windows that
// host the embedded page, a bridge for commands and events, and a setup hook.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_types.hpp"
#include "shell/assets.hpp"
#include "shell/fs_scope.hpp"

namespace kestrune::shell {

class App;
class Window;

struct WindowDef {
  std::string label;
  std::string url = "index.html";  // below the embedded page
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool visible = true;
  bool maximized = false;
  bool fullscreen = false;
  bool resizable = true;
  bool decorated = true;  // false: no system title bar, the page draws its own
  bool focus = true;
};

struct AppConfig {
  std::string identifier;
  std::string product_name;
  std::string version;
  std::vector<WindowDef> windows;
  const WindowDef* find_window(std::string_view label) const;
};

// What the build generates: the configuration and the embedded page.
struct AppContext {
  AppConfig config;
  std::span<const Asset> assets;
};

// One call of a framework service from a page.
struct Invocation {
  App& app;
  Window* window;  // the calling window
  const nlohmann::json& args;
  commands::Reply reply;  // exactly once, from any thread
};
using PluginCommand = std::function<void(Invocation&)>;

struct Plugin {
  std::string name;
  std::map<std::string, PluginCommand, std::less<>> commands;
  std::function<void(App&)> init;                     // in registration order, before GTK starts
  std::function<void(App&, Window&)> window_created;  // each new window, before it loads
};

// Table commands: the page calls them by their plain names.
using CommandTable = std::function<void(const commands::ContextPtr&, std::string_view name,
                                        const nlohmann::json& args, commands::Reply reply)>;
using SetupHook = std::function<void(App&)>;

class App {
 public:
  const AppConfig& config() const { return ctx_.config; }
  std::span<const Asset> assets() const { return ctx_.assets; }
  FsScope& fs_scope() { return fs_scope_; }
  bool automation() const { return automation_; }
  // The arguments as launched, our own options included (for a relaunch).
  const std::vector<std::string>& launch_args() const { return launch_args_; }
  const commands::ContextPtr& command_context() const { return command_ctx_; }
  // Page configuration (exposed read-only to the page).
  nlohmann::json& page_config() { return page_config_; }

  // Main thread only.
  Window& create_window(const WindowDef& def);
  Window* window(std::string_view label);
  std::vector<Window*> windows();

  // Sends an event to every window's page; any thread.
  void emit(const std::string& event, const nlohmann::ordered_json& payload);
  // Ends the event loop; the process exits with `code` once the loop has returned.
  void exit(int code);
  // Runs `fn` on the main thread (right away when called there).
  static void run_on_main(std::function<void()> fn);
  static bool on_main_thread();

  // Registered services, for the bridge.
  const PluginCommand* find_plugin_command(std::string_view plugin, std::string_view cmd) const;
  const CommandTable& command_table() const { return table_; }
  const std::string& bridge_secret() const { return secret_; }

 private:
  friend class Builder;
  friend class Window;
  App() = default;
  void window_destroyed(Window* w);

  AppContext ctx_;
  std::vector<Plugin> plugins_;
  CommandTable table_;
  commands::ContextPtr command_ctx_;
  FsScope fs_scope_;
  bool automation_ = false;
  std::vector<std::string> launch_args_;
  std::string secret_;
  nlohmann::json page_config_ = nlohmann::json::object();
  std::vector<std::unique_ptr<Window>> windows_;
  int exit_code_ = 0;
  bool quitting_ = false;
};

class Builder {
 public:
  Builder& plugin(Plugin p);
  Builder& setup(SetupHook hook);
  Builder& commands(CommandTable table);
  // Runs on the main thread once the event loop has ended, before the process exits: after
  // the page's exit, a relaunch, the last window closing or SIGTERM, SIGINT or SIGHUP.
  Builder& on_exit(std::function<void()> hook);
  // Builds `make_context` on a thread with an 8 MiB stack, then runs: plugin init, GTK,
  // the setup hook, the event loop. Returns the exit code. "--automation" is ours and
  // never reaches GTK.
  int run(std::function<AppContext()> make_context, int argc, char** argv);

 private:
  std::vector<Plugin> plugins_;
  SetupHook setup_;
  CommandTable table_;
  std::function<void()> on_exit_;
};

}  // namespace kestrune::shell
