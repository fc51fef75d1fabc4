/*
 * Creates the main window and steps in when the page never shows it. create starts a detached
 * thread that sleeps for the watchdog delay, asks the main thread about the window and posts a
 * show if it is still hidden. That thread reaches the window only through run_on_main.
 */
#include "main_window.hpp"

#include <cstdlib>
#include <future>
#include <thread>

#include "init_log.hpp"
#include "shell/gtk/window.hpp"

namespace kestrune::main_window {

std::chrono::milliseconds watchdog_delay() {
  if (const char* v = std::getenv("KESTRUNE_SHOW_WATCHDOG_MS"); v && *v) {
    char* end = nullptr;
    // The whole text must be a number of zero or more: "1500" waits 1.5 seconds, while "20s" and
    // "-5" fall back to the default.
    long long ms = std::strtoll(v, &end, 10);
    if (end && *end == '\0' && ms >= 0) return std::chrono::milliseconds(ms);
  }
  return std::chrono::seconds(20);
}

namespace {

// Runs `fn` on the main thread and waits for its answer; nothing when the loop is gone.
template <class F>
std::optional<std::invoke_result_t<F>> ask_main(F fn) {
  using R = std::invoke_result_t<F>;
  // The promise is shared with the posted function, so an answer that comes after the timeout
  // still has a place to go.
  auto done = std::make_shared<std::promise<R>>();
  auto answer = done->get_future();
  shell::App::run_on_main([done, fn = std::move(fn)]() mutable { done->set_value(fn()); });
  if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

std::string seconds_text(std::chrono::milliseconds d) {
  // 20000 ms gives "20s" and 1500 ms gives "1.5s".
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3gs", static_cast<double>(d.count()) / 1000.0);
  return buf;
}

}  // namespace

void show_if_frontend_never_does(shell::App& app, const std::string& label,
                                 std::chrono::milliseconds delay) {
  std::this_thread::sleep_for(delay);
  // -1: the window is gone; 0 hidden; 1 visible.
  auto state = ask_main([&app, label] {
    shell::Window* w = app.window(label);
    return w ? (w->is_visible() ? 1 : 0) : -1;
  });
  if (!state || *state != 0) return;
  KLOG_WARN("Frontend did not show the main window within {}; showing it", seconds_text(delay));
  // The window is looked up again by its label, because it may have closed since the question was
  // answered.
  shell::App::run_on_main([&app, label] {
    if (shell::Window* w = app.window(label)) w->show();
  });
}

void create(shell::App& app) {
  const shell::WindowDef* def = app.config().find_window(kLabel);
  if (!def)
    throw std::runtime_error(std::string("window not found: no window labelled \"") + kLabel +
                             "\" in the configuration");
  app.create_window(*def);
  // The thread keeps a reference to app, which therefore has to outlive the delay.
  std::thread(show_if_frontend_never_does, std::ref(app), std::string(kLabel), watchdog_delay())
      .detach();
}

void on_second_instance(shell::App& app, const std::vector<std::string>&, const std::string&) {
  shell::Window* w = app.window(kLabel);
  if (!w) return;
  w->show();
  w->unminimize();
  w->focus();
}

}  // namespace kestrune::main_window
