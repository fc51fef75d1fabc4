#include "request_util.hpp"

#include <mutex>
#include <optional>
#include <stdexcept>

#include "platform/platform.hpp"

namespace kestrune::request_util {
namespace {

struct MachineId {
  std::string value;
  std::optional<std::string> error;
};

const MachineId& mid() {
  static const MachineId cell = [] {
    MachineId m;
    try {
      m.value = platform::read_machine_id();
    } catch (const std::exception& e) {
      m.error = std::string("Failed to get machine id: ") + e.what();
    }
    return m;
  }();
  return cell;
}

std::mutex version_lock;
std::optional<std::string> version;

}  // namespace

const std::string& machine_id() {
  const MachineId& m = mid();
  if (m.error) throw std::runtime_error(*m.error);
  return m.value;
}

void set_app_version(const std::string& v) {
  std::lock_guard g(version_lock);
  if (!version) version = v;
}

std::string app_version() {
  std::lock_guard g(version_lock);
  return version.value_or("unknown");
}

}  // namespace kestrune::request_util
