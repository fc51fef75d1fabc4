#include "init_log.hpp"

#include <spdlog/sinks/null_sink.h>

namespace kestrune::log {
spdlog::logger* get() {
  static auto null = std::make_shared<spdlog::logger>("null", std::make_shared<spdlog::sinks::null_sink_mt>());
  return null.get();
}
}  // namespace kestrune::log

namespace kestrune::init_log {
void my_format(std::string&, std::chrono::system_clock::time_point, spdlog::level::level_enum,
               const char*, int, std::string_view) {}
void init(const std::string&, const std::string&) {}
void install_panic_hook() {}
void panic(std::string_view, const char*, int) { std::abort(); }
}  // namespace kestrune::init_log
