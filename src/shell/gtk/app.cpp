/*
 * Sets up the application from its registered plugins, runs the GTK event loop and ends the
 * process. run works in a fixed order: context, plugin init, GTK, web context, setup hook, then
 * the loop until exit stops it. The window list has no lock, so emit and exit, which other threads
 * may call, pass their work through run_on_main. A window leaves the list through
 * window_destroyed, and the last one to go ends the loop.
 */
#include "shell/gtk/app.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include "init_log.hpp"
#include "shell/bridge.hpp"
#include "shell/gtk/plugins.hpp"
#include "shell/gtk/window.hpp"
#include "startup_trace.hpp"

namespace kestrune::shell {

const WindowDef* AppConfig::find_window(std::string_view label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

Window& App::create_window(const WindowDef& def) {
  // The window is listed before the hooks run, so they can already find it by label, and the page
  // loads last, once the hooks are done. The list holds pointers, so the returned reference
  // survives growth of the vector.
  windows_.push_back(std::make_unique<Window>(*this, def));
  Window& w = *windows_.back();
  for (auto& p : plugins_)
    if (p.window_created) p.window_created(*this, w);
  w.load();
  return w;
}

Window* App::window(std::string_view label) {
  for (auto& w : windows_)
    if (w->label() == label) return w.get();
  return nullptr;
}

std::vector<Window*> App::windows() {
  std::vector<Window*> out;
  for (auto& w : windows_) out.push_back(w.get());
  return out;
}

void App::window_destroyed(Window* w) {
  auto it = std::find_if(windows_.begin(), windows_.end(), [w](auto& p) { return p.get() == w; });
  if (it == windows_.end()) return;
  // The Window object may still be on the call stack (its destroy handler); free it later.
  Window* raw = it->release();
  // release has to come first, since erasing an owning pointer would delete the window at once.
  windows_.erase(it);
  g_idle_add(
      [](gpointer p) -> gboolean {
        delete static_cast<Window*>(p);
        return G_SOURCE_REMOVE;
      },
      raw);
  // Passing the current code keeps one that an earlier exit has set.
  if (windows_.empty()) exit(exit_code_);
}

void App::emit(const std::string& event, const nlohmann::ordered_json& payload) {
  // The entry is built once on the caller's thread, so the payload need not outlive this call and
  // the windows share one text.
  std::string entry = event_entry(event, payload);
  run_on_main([this, entry = std::move(entry)] {
    for (auto& w : windows_) w->send_event(entry);
  });
}

void App::exit(int code) {
  run_on_main([this, code] {
    // The code is stored before the check, so a later call can still change it, while the
    // listeners and gtk_main_quit run only once.
    exit_code_ = code;
    if (quitting_) return;
    quitting_ = true;
    // Windows are not destroyed on the way out; let their listeners keep what they need.
    for (auto& w : windows_)
      for (auto& f : w->on_close) f(*w);
    gtk_main_quit();
  });
}

bool App::on_main_thread() {
  // gtk_main owns the default context while it runs, so this is true on its thread then; before
  // the loop starts it can be false there too.
  return g_main_context_is_owner(g_main_context_default());
}

void App::run_on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  // GLib passes on a plain pointer, so the function moves to the heap, and the destroy callback
  // frees it after its one run.
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

const PluginCommand* App::find_plugin_command(std::string_view plugin, std::string_view cmd) const {
  for (const auto& p : plugins_) {
    // The first plugin of that name decides; a second one registered under the same name is not
    // searched.
    if (p.name != plugin) continue;
    auto it = p.commands.find(cmd);
    return it == p.commands.end() ? nullptr : &it->second;
  }
  return nullptr;
}

Builder& Builder::plugin(Plugin p) {
  plugins_.push_back(std::move(p));
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::commands(CommandTable table) {
  table_ = std::move(table);
  return *this;
}
Builder& Builder::on_exit(std::function<void()> hook) {
  on_exit_ = std::move(hook);
  return *this;
}

namespace {

struct ContextJob {
  std::function<AppContext()> make;
  AppContext result;
  std::exception_ptr error;
};

// The generated context can be large; build it with a roomy stack and wait for it.
AppContext build_context(std::function<AppContext()> make) {
  // The thread writes into this local, which works because pthread_join below waits for it before
  // the result is read or the frame ends.
  ContextJob job{std::move(make), {}, nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t t;
  int rc = pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<ContextJob*>(p);
        try {
          j->result = j->make();
        } catch (...) {
          // An exception that left the thread function would end the process, so it is carried
          // over and thrown again after the join.
          j->error = std::current_exception();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    throw std::runtime_error(std::string("cannot start the context thread: ") + std::strerror(rc));
  pthread_join(t, nullptr);
  if (job.error) std::rethrow_exception(job.error);
  return std::move(job.result);
}

}  // namespace

int Builder::run(std::function<AppContext()> make_context, int argc, char** argv) {
  startup_trace::stamp("main entered");
  App* app = new App();  // lives until the process exits
  for (int i = 0; i < argc; ++i) app->launch_args_.push_back(argv[i]);

  // Our own options are taken out before GTK parses the rest.
  std::vector<char*> gtk_args;
  // For "app --automation --x" GTK gets "app" and "--x" with a count of 2, as the closing nullptr
  // is not counted.
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strcmp(argv[i], "--automation") == 0) {
      app->automation_ = true;
      continue;
    }
    gtk_args.push_back(argv[i]);
  }
  gtk_args.push_back(nullptr);
  int gtk_argc = static_cast<int>(gtk_args.size()) - 1;
  char** gtk_argv = gtk_args.data();

  try {
    app->ctx_ = build_context(std::move(make_context));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kestrune: cannot build the application context: %s\n", e.what());
    return 1;
  }
  app->plugins_ = std::move(plugins_);
  app->table_ = std::move(table_);
  app->secret_ = new_bridge_secret();
  auto ctx = std::make_shared<commands::Context>();
  ctx->emit = [app](const std::string& event, const nlohmann::ordered_json& payload) {
    app->emit(event, payload);
  };
  app->command_ctx_ = ctx;

  for (auto& p : app->plugins_)
    if (p.init) p.init(*app);
  startup_trace::stamp("plugins initialised");

  if (!gtk_init_check(&gtk_argc, &gtk_argv)) {
    std::fprintf(stderr, "kestrune: cannot open the display\n");
    return 1;
  }
  startup_trace::stamp("gtk initialised");
  setup_web_context(*app);
  startup_trace::stamp("web context set up");

  if (setup_) {
    try {
      setup_(*app);
    } catch (const std::exception& e) {
      // Logging runs by now (or the failure came before it): either way it is fatal.
      init_log::panic(std::string("setup hook failed: ") + e.what(), __FILE__, __LINE__);
    }
  }
  startup_trace::stamp("setup hook done");
  // A polite stop from outside ends the loop like the page's exit, so state gets saved.
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(
        sig,
        [](gpointer p) -> gboolean {
          static_cast<App*>(p)->exit(0);
          // The handler stays installed, so a second signal during shutdown does not fall back to
          // killing the process.
          return G_SOURCE_CONTINUE;
        },
        app);
  gtk_main();
  if (on_exit_) {
    try {
      on_exit_();
    } catch (const std::exception& e) {
      KLOG_ERROR("exit hook failed: {}", e.what());
    }
  }
  // _exit flushes no stdio buffers and runs no exit handlers, so whatever is still buffered has to
  // go out here.
  log::get()->flush();
  std::fflush(nullptr);
  // Worker threads may still run tasks; they must not meet static destructors.
  _exit(app->exit_code_);
}

}  // namespace kestrune::shell
