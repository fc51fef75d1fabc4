// What identifies this machine and installation to the service.
#include <mutex>
#include <optional>
#include <stdexcept>

#include "platform/platform.hpp"
#include "request_util.hpp"
#include "runtime_err.hpp"
#include "text.hpp"

namespace kestrune::request_util {
namespace asio = boost::asio;

namespace {

// The outcome of the one attempt to read the id; when `error` is set, `value` is empty.
struct MachineId {
  std::string value;
  std::optional<std::string> error;
};

// Reads the id on the first call and keeps the outcome, a failure included, so a failed read is
// not tried again while the process runs.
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

// Trailing slashes are removed because send() appends paths that begin with one, such as
// "/private/login".
std::string server_url() {
  const char* env = std::getenv("SERVER_URL");
  std::string url =
      env && text::valid_utf8(env) ? std::string(env) : std::string(KESTRUNE_DEFAULT_SERVER_URL);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string app_name() {
  const char* env = std::getenv("APP_NAME");
  return env && text::valid_utf8(env) ? std::string(env) : std::string("Kestrune");
}

// Throws the stored error on each call after a failed read. The reference stays valid, as it
// points into a static.
const std::string& machine_id() {
  const MachineId& m = mid();
  if (m.error) throw std::runtime_error(*m.error);
  return m.value;
}

void set_app_version(const std::string& v) {
  std::lock_guard g(version_lock);
  // The first version set stays; later calls change nothing.
  if (!version) version = v;
}

std::string app_version() {
  std::lock_guard g(version_lock);
  return version.value_or("unknown");
}

}  // namespace kestrune::request_util
