// What the line format, the file sink and the panic hook share. All of the state is
// constant-initialised, so it is usable from any static initialiser, and the atomics are
// lock-free, so the signal handler may read them.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <ctime>

#include "init_log.hpp"

namespace kestrune::init_log {

extern std::atomic<spdlog::logger*> g_logger;
extern std::atomic<int> g_log_fd;       // the current log file; its number survives rotations
extern std::atomic<long> g_utc_offset;  // seconds east of UTC, refreshed by every formatted line
extern std::atomic<bool> g_panic_logged;
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<long>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free);

inline constexpr const char* file_name_of(const char* path) {
  const char* name = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/') name = p + 1;
  return name;
}

inline bool local_time(std::time_t t, std::tm& tm) {
  if (localtime_r(&t, &tm)) return true;
  tm = std::tm{};
  return false;
}

inline bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace kestrune::init_log
