// Start-up of logging and the logger everyone uses.
#include <memory>
#include <mutex>
#include <system_error>

#include <spdlog/sinks/stdout_sinks.h>

#include "init_log/internal.hpp"
#include "text.hpp"

namespace kestrune::init_log {
namespace fs = std::filesystem;
using SysClock = std::chrono::system_clock;

constinit std::atomic<spdlog::logger*> g_logger{nullptr};
constinit std::atomic<int> g_log_fd{-1};
constinit std::atomic<long> g_utc_offset{0};
constinit std::atomic<bool> g_panic_logged{false};

void init(const std::string& work_dir, const std::string& program) {
  static std::mutex init_mutex;
  std::lock_guard<std::mutex> lk(init_mutex);
  if (g_logger.load(std::memory_order_acquire)) return;

  const fs::path logs = work_dir + "/logs";
  std::error_code ec;
  fs::create_directories(logs, ec);
  if (ec)
    throw std::runtime_error("cannot create the log folder " + logs.string() + ": " +
                             text::os_error(ec.value()));
  if (!fs::is_directory(logs, ec))
    throw std::runtime_error("cannot use the log folder " + logs.string() + ": not a folder");

  auto file = std::make_shared<RotatingFileSink>(logs, base_name(program));
  auto errors = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  errors->set_level(spdlog::level::err);
  auto logger = std::make_shared<spdlog::logger>("kestrune", spdlog::sinks_init_list{file, errors});
  logger->set_formatter(std::make_unique<LineFormatter>());
  logger->set_level(spdlog::level::info);

  // The handle lives for the whole process on purpose: threads may still log while static
  // objects are destroyed at exit.
  static std::shared_ptr<spdlog::logger>* handle = nullptr;
  handle = new std::shared_ptr<spdlog::logger>(logger);
  g_log_fd.store(file->fd());
  g_logger.store(handle->get(), std::memory_order_release);
  // Libraries that log through spdlog's default logger end up in our file, never on stdout.
  spdlog::set_default_logger(logger);

  install_panic_hook();
}

}  // namespace kestrune::init_log

namespace kestrune::log {
spdlog::logger* get() {
  if (spdlog::logger* l = init_log::g_logger.load(std::memory_order_acquire)) return l;
  // No sinks and level off: a record costs one level check.
  static spdlog::logger* const dropped = [] {
    auto* l = new spdlog::logger("dropped");
    l->set_level(spdlog::level::off);
    return l;
  }();
  return dropped;
}
}  // namespace kestrune::log
