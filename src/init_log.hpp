// File logging: the line format, the rotating log files and the panic hook.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace kestrune::log {
// The process logger. Before init_log::init it drops everything, so nothing reaches
// standard output (the headless tool prints its JSON lines there).
spdlog::logger* get();
}  // namespace kestrune::log

#define KLOG_AT(lvl, ...) \
  ::kestrune::log::get()->log(spdlog::source_loc{__FILE__, __LINE__, ""}, lvl, __VA_ARGS__)
#define KLOG_ERROR(...) KLOG_AT(spdlog::level::err, __VA_ARGS__)
#define KLOG_WARN(...) KLOG_AT(spdlog::level::warn, __VA_ARGS__)
#define KLOG_INFO(...) KLOG_AT(spdlog::level::info, __VA_ARGS__)
#define KLOG_DEBUG(...) KLOG_AT(spdlog::level::debug, __VA_ARGS__)

namespace kestrune::init_log {

inline constexpr std::size_t kRotateBytes = 5'242'880;
inline constexpr std::size_t kKeepRotated = 3;

// One log line: "[%m-%d %H:%M:%S%.6f] LEVEL [file:line] message\n", local time.
// `file` may be null or empty ("<unnamed>"); only the part after the last '/' is shown.
void my_format(std::string& out, std::chrono::system_clock::time_point now,
               spdlog::level::level_enum level, const char* file, int line,
               std::string_view message);

// Starts the file logger in `work_dir` + "/logs" (created), named after the program
// (`program` is argv[0]; only its file stem is used), then installs the panic hook.
// Throws std::runtime_error when the logger cannot start. A second call is ignored.
void init(const std::string& work_dir, const std::string& program);

// Logs unrecoverable failures (uncaught exceptions, std::terminate, fatal signals) as
// "Panic at file:line: message" before the previous handling runs.
void install_panic_hook();

// Ends the process through the panic path with a located message.
[[noreturn]] void panic(std::string_view message, const char* file, int line);

}  // namespace kestrune::init_log

#define KESTRUNE_PANIC(msg) ::kestrune::init_log::panic((msg), __FILE__, __LINE__)
