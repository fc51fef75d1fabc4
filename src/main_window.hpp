// The application's single window, its show watchdog and what a second launch does.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "shell/gtk/app.hpp"

namespace kestrune::main_window {

inline constexpr const char* kLabel = "main";

// Builds the "main" window (hidden; the page shows it once mounted) and starts the watchdog.
// Throws when the configuration has no "main" window.
void create(shell::App& app);

// The watchdog's body: after `delay` shows the window if it is still hidden. The delay is
// 20 s, or KESTRUNE_SHOW_WATCHDOG_MS milliseconds when that is set.
void show_if_frontend_never_does(shell::App& app, const std::string& label,
                                 std::chrono::milliseconds delay);
std::chrono::milliseconds watchdog_delay();

// Show, unminimize and focus the main window; a second launch's arguments are not used.
void on_second_instance(shell::App& app, const std::vector<std::string>& args,
                        const std::string& cwd);

}  // namespace kestrune::main_window
