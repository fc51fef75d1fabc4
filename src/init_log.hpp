// File logging: the line format, the rotating log files and the panic hook.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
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

// One log line: "[%m-%d %H:%M:%S%.6f] LEVEL [file:line] message\n", local time, appended
// to `out`. `file` may be null or empty ("<unnamed>"); only the part after the last '/' is
// shown. A line <= 0 shows as 0. spdlog's critical level is written as ERROR.
void my_format(std::string& out, std::chrono::system_clock::time_point now,
               spdlog::level::level_enum level, const char* file, int line,
               std::string_view message);

// The same line appended to spdlog's buffer (what the sinks use).
void format_line(spdlog::memory_buf_t& out, std::chrono::system_clock::time_point now,
                 spdlog::level::level_enum level, const char* file, int line,
                 std::string_view message);

// spdlog formatter writing my_format lines.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;
};

// The log file name stem for argv[0]: its file name without folders and extension,
// invalid UTF-8 replaced ("kestrune" when nothing is left).
std::string base_name(std::string_view program);

// The log files in `dir`: base + "_rCURRENT.log" is written, opened for appending. Once it
// holds kRotateBytes, the next line first renames it to base + "_r" + its creation time
// ("%Y-%m-%d_%H-%M-%S", local) + ".log" (".restart-NNNN" before ".log" when that name is
// taken) and starts a new one. Only the kKeepRotated newest rotated files are kept: the
// constructor deletes older ones itself, later rotations leave that to a background thread.
// Throws std::runtime_error when the current file cannot be opened.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `clock` gives the creation time of files this sink creates (the system clock when empty).
  RotatingFileSink(std::filesystem::path dir, std::string base, Clock clock = {});
  ~RotatingFileSink() override;

  std::filesystem::path current_path() const;
  // The descriptor of the current file; it keeps its number across rotations.
  int fd() const { return fd_; }
  // Blocks until the clean-up thread has handled every rotation done so far.
  void wait_for_cleanup();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  void rotate();
  void request_cleanup();
  void cleanup_loop();
  std::chrono::system_clock::time_point now() const;

  std::filesystem::path dir_;
  std::string base_;
  Clock clock_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t rotate_at_ =
      kRotateBytes;  // raised after a failed rotation, so it is not retried every line
  std::chrono::system_clock::time_point created_;
  bool failure_reported_ = false;

  std::mutex cleanup_mutex_;
  std::condition_variable cleanup_cv_;
  std::uint64_t cleanup_requested_ = 0;
  std::uint64_t cleanup_done_ = 0;
  bool stopping_ = false;
  std::thread cleanup_thread_;
};

// Deletes the rotated files of `base` in `dir` beyond the `keep` newest (by the time in
// their names, then the restart counter). Returns the names it could not delete.
std::vector<std::string> remove_old_rotated(const std::filesystem::path& dir,
                                            const std::string& base, std::size_t keep);

// Starts the file logger in `work_dir` + "/logs" (created), named after the program
// (`program` is argv[0]; only its file stem is used), then installs the panic hook.
// Throws std::runtime_error when the logger cannot start. A second call is ignored.
void init(const std::string& work_dir, const std::string& program);

// Logs unrecoverable failures (uncaught exceptions, std::terminate, fatal signals) as
// "Panic at file:line: message" before the previous handling runs.
void install_panic_hook();

// An exception that remembers where it was thrown, so that the panic line can name the
// place when nobody catches it. `file` must outlive the exception (a literal such as __FILE__).
class LocatedError : public std::runtime_error {
 public:
  // The builtins rather than std::source_location: clang 14 (the fuzz build, clang-tidy) lacks
  // the latter with this libstdc++, and both compilers take the place of the call.
  explicit LocatedError(const std::string& message, const char* file = __builtin_FILE(),
                        int line = __builtin_LINE())
      : std::runtime_error(message), file_(file ? file : "<unknown>"), line_(line) {}
  const char* file() const noexcept { return file_; }
  int line() const noexcept { return line_; }

 private:
  const char* file_;
  int line_;
};

// Ends the process through the panic path with a located message.
[[noreturn]] void panic(std::string_view message, const char* file, int line);

}  // namespace kestrune::init_log

#define KESTRUNE_PANIC(msg) ::kestrune::init_log::panic((msg), __FILE__, __LINE__)
