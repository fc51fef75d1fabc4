// Start-up stamps for finding where the time to the shown window goes. Off unless
// KESTRUNE_STARTUP_TRACE is set (not empty, not "0"); then each stamp is one line
// "startup-trace <CLOCK_MONOTONIC nanoseconds> <name>" on standard error, which the start-up
// benchmark reads. Off, a stamp is one test of a cached flag.
#pragma once

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kestrune::startup_trace {

inline bool enabled() {
  static const bool on = [] {
    const char* v = std::getenv("KESTRUNE_STARTUP_TRACE");
    return v && *v && std::string_view(v) != "0";
  }();
  return on;
}

inline void stamp(std::string_view name) {
  if (!enabled()) return;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  long long ns = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  std::fprintf(stderr, "startup-trace %lld %.*s\n", ns, static_cast<int>(name.size()), name.data());
}

}  // namespace kestrune::startup_trace
