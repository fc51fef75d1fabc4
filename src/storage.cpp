#include "storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "init_log.hpp"
#include "safe_file.hpp"
#include "text.hpp"

namespace kestrune::storage {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::mutex& lock() {
  static std::mutex m;
  return m;
}

// Missing: no file (an empty store). Damaged: content that is not the store's JSON, the
// one case in which the file may be set aside and replaced. Failed: the file could not be
// opened or read (descriptors used up, a FIFO, no permission ...): nothing may replace it,
// or the credential it holds would be lost.
enum class FileState { Missing, Failed, Damaged, Ok };

struct Loaded {
  FileState state = FileState::Missing;
  std::string error;  // for Failed
  std::map<std::string, std::string> map;
};

Loaded load(const fs::path& path) {
  Loaded out;
  int err = 0;
  std::optional<std::string> content = safe_file::read_regular(path.c_str(), err);
  if (!content) {
    if (err == ENOENT) return out;
    out.state = FileState::Failed;
    out.error = err == safe_file::kNotRegular ? path.string() + " is not a regular file"
                                              : text::os_error(err);
    return out;
  }
  if (!text::valid_utf8(*content)) {
    out.state = FileState::Damaged;
    return out;
  }
  try {
    json doc = json::parse(*content);
    if (!doc.is_object())
      throw std::runtime_error("invalid type: " + std::string(doc.type_name()) +
                               ", expected a map");
    std::map<std::string, std::string> map;
    for (auto& [k, v] : doc.items()) {
      if (!v.is_string())
        throw std::runtime_error("invalid type: " + std::string(v.type_name()) + " for key \"" + k +
                                 "\", expected a string");
      map[k] = v.get<std::string>();
    }
    out.map = std::move(map);
    out.state = FileState::Ok;
  } catch (const std::exception& e) {
    KLOG_WARN("Ignoring unreadable app state file: {}", e.what());
    out.state = FileState::Damaged;
  }
  return out;
}

// A damaged file is kept beside the store before it is replaced, so nothing is lost.
void keep_damaged(const fs::path& path) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  fs::path target = path;
  target += std::string(".corrupt-") + stamp;
  for (int i = 1; fs::exists(target); ++i) {
    target = path;
    target += std::string(".corrupt-") + stamp + "-" + std::to_string(i);
  }
  if (std::rename(path.c_str(), target.c_str()) != 0)
    throw std::runtime_error(text::os_error(errno));
  KLOG_WARN("Kept unreadable app state file as {}", target.string());
}

void write_file(const fs::path& tmp, const std::string& text) {
  // A new file each time: a link left at the temporary name must not receive the store.
  if (int err = safe_file::write_new(tmp.c_str(), text, 0600, true))
    throw std::runtime_error(text::os_error(err));
}

}  // namespace

fs::path state_path() {
  const char* dir = std::getenv("APP_WORK_DIR");
  if (!dir || !text::valid_utf8(dir)) throw std::runtime_error("APP_WORK_DIR is not set");
  return fs::path(dir) / "data" / "app_state.json";
}

std::map<std::string, std::string> read_all(const fs::path& path) {
  return load(path).map;
}

std::optional<std::string> get_item(const std::string& key) {
  std::lock_guard guard(lock());
  try {
    auto map = read_all(state_path());
    if (auto it = map.find(key); it != map.end()) return it->second;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

void set_item(const std::string& key, const std::string& value) {
  std::lock_guard guard(lock());
  fs::path path = state_path();
  // The file is JSON text: written with replacement characters, two different keys could
  // become one and a value would not read back as stored.
  if (!text::valid_utf8(key))
    throw std::runtime_error("Cannot store the key " + text::debug_quote(text::clip(key)) + " in " +
                             path.string() + ": it is not valid UTF-8");
  if (!text::valid_utf8(value))
    throw std::runtime_error("Cannot store the value of " + text::debug_quote(text::clip(key)) +
                             " in " + path.string() + ": it is not valid UTF-8");
  Loaded loaded = load(path);
  if (loaded.state == FileState::Failed) throw std::runtime_error(loaded.error);
  if (loaded.state == FileState::Damaged) keep_damaged(path);
  loaded.map[key] = value;

  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) throw std::runtime_error(text::os_error(ec.value()));

  json doc = json::object();
  for (auto& [k, v] : loaded.map) doc[k] = v;
  std::string text = doc.dump(2, ' ', false, json::error_handler_t::replace);

  fs::path tmp = path;
  tmp.replace_extension("json.tmp");
  write_file(tmp, text);
  if (std::rename(tmp.c_str(), path.c_str()) != 0) throw std::runtime_error(text::os_error(errno));
  // Make the rename itself durable.
  int dfd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace kestrune::storage
