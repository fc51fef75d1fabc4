/*
 * Runs the start-up steps and carries out the local file and folder commands. prepare resolves the
 * work directory first, because logging, environment and folders are built on it, and leaves the
 * sign-in running in the background. grant_permission and unzip_file compare resolved paths
 * through stays_inside to decide what may happen in the work directory. The commands report
 * trouble in two ways: unzip_file and read_directory throw, while grant_permission and open_dir
 * write to the log.
 */
#include "main.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "child_process.hpp"
#include "init_log.hpp"
#include "platform/platform.hpp"
#include "request_util.hpp"
#include "runtime.hpp"
#include "runtime_err.hpp"
#include "startup_trace.hpp"
#include "telemetry.hpp"
#include "text.hpp"
#include "updates.hpp"
#include "work_dir.hpp"
#include "zip_reader.hpp"

namespace kestrune {
namespace fs = std::filesystem;

namespace {

// A folder that already ends in a slash gets no second one: "/" and "etc" give "/etc".
std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// True when `target` (already joined below `root`) stays inside `root`, also after
// resolving every symbolic link on the way.
bool stays_inside(const fs::path& root, const fs::path& target) {
  // weakly_canonical resolves the part of a path that exists and tidies the rest, so the target
  // need not exist yet. An error counts as not inside.
  std::error_code ec;
  fs::path real_root = fs::weakly_canonical(root, ec);
  if (ec) return false;
  fs::path real = fs::weakly_canonical(target, ec);
  if (ec) return false;
  auto r = real_root.begin();
  auto t = real.begin();
  // The comparison goes by whole path components: "/a/app2/x" is not inside "/a/app", although its
  // text begins the same way.
  for (; r != real_root.end(); ++r, ++t) {
    if (t == real.end() || *r != *t) return false;
  }
  return t != real.end();  // the root itself is not a file to make executable
}

}  // namespace

boost::asio::awaitable<void> startup_login() {
  // The coroutine is spawned detached, so nobody receives its outcome and the failure has to be
  // logged here.
  try {
    co_await request_util::ensure_session();
  } catch (const std::exception& e) {
    KLOG_WARN("Startup login failed: {}", e.what());
  }
}

std::string prepare(const std::string& program) {
  std::string work_dir = platform::app_data_dir();
  // Tested before the logger and the folder set-up are given the path.
  if (!text::valid_utf8(work_dir))
    throw std::runtime_error("the application data folder is not valid UTF-8: " + work_dir);
  startup_trace::stamp("work folder resolved");
  init_log::init(work_dir, program);
  startup_trace::stamp("logging started");
  setup_env(work_dir);
  KLOG_INFO("work_dir: {}", work_dir);
  create_folders(work_dir);
  startup_trace::stamp("folders created");
  // Set before the sign-in starts, because the login request sends the version in a header and
  // would otherwise report "unknown".
  request_util::set_app_version(KESTRUNE_VERSION);
  boost::asio::co_spawn(runtime::io(), startup_login(), boost::asio::detached);
  startup_trace::stamp("sign-in started");
  telemetry::start();
  startup_trace::stamp("telemetry started");
  return work_dir;
}

void grant_permission(const std::string& path) {
  std::string work_dir;
  try {
    work_dir = platform::app_data_dir();
  } catch (const std::exception&) {
    KLOG_ERROR("grant_permission: app data directory unavailable");
    return;
  }
  fs::path joined = fs::path(work_dir) / path;
  std::string shown = text::debug_quote(joined.string());
  // The page names the file; it must not be able to choose one outside the work directory.
  if (fs::path(path).is_absolute() || !stays_inside(work_dir, joined)) {
    KLOG_ERROR("grant_permission refused for {}: the path leaves the work directory", shown);
    return;
  }
  try {
    child_process::run_and_wait({"chmod", "+x", joined.string()});
    KLOG_INFO("grant_permission: {}", shown);
  } catch (const std::system_error& e) {
    KLOG_ERROR("grant_permission failed for {}: {}", shown, text::os_error(e.code().value()));
  }
}

void open_dir(const std::string& path) {
  KLOG_INFO("open_dir: {}", path);
  // The caller gets null either way; the reason is kept for the log.
  std::string why;
  if (!platform::open_with_default_handler(path, &why))
    KLOG_WARN("open_dir: cannot open {}: {}", path, why);
}

std::string get_uid() {
  return request_util::machine_id();
}

void unzip_file(const std::string& zip_path, const std::string& dest_dir) {
  std::string work_dir;
  try {
    work_dir = platform::app_data_dir();
  } catch (const std::exception&) {
  }
  // The work directory's ffmpeg/bin comes first on PATH and its tools run on the next job:
  // only a signed FFmpeg package is unpacked into it, swapped in whole, and nothing else is
  // unpacked anywhere inside it.
  if (!work_dir.empty()) {
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(work_dir, ec);
    // A relative folder is made absolute first, since weakly_canonical may leave a path relative
    // when none of it exists, and that would never match the root. Once a step has failed, the
    // later ones are skipped and ec keeps the error.
    const fs::path absolute = ec ? fs::path() : fs::absolute(dest_dir, ec);
    const fs::path dest = ec ? fs::path() : fs::weakly_canonical(absolute, ec);
    if (!ec && !root.empty()) {
      // This case needs its own test ahead of the next one, because stays_inside answers false for
      // the root itself.
      if (dest == root) {
        updates::install_ffmpeg_package(zip_path, root);
        return;
      }
      if (stays_inside(root, dest))
        throw std::runtime_error(
            "Refusing to unpack " + text::clip(zip_path) + " into " + text::clip(dest_dir) +
            ": inside the work directory only the FFmpeg package is unpacked, into the work "
            "directory itself");
    }
  }
  zip::extract_all(zip_path, dest_dir);
}

// Lists one level, in the order the system returns the entries, without sorting.
nlohmann::ordered_json read_directory(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a folder can be listed. The entries below are
  // examined without following, so such a link appears there with is_dir false.
  if (::stat(path.c_str(), &st) != 0)
    throw std::runtime_error("Directory does not exist: " + text::clip(path));
  if (!S_ISDIR(st.st_mode))
    throw std::runtime_error("Path is not a directory: " + text::clip(path));
  // The pointer closes the folder on every way out, including the throws in the loop.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) throw std::runtime_error("Failed to read directory: " + text::os_error(errno));
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells them apart, so it
    // must be zero before each call.
    errno = 0;
    dirent* ent = ::readdir(dir.get());
    if (!ent) {
      if (errno != 0) throw std::runtime_error("Failed to read entry: " + text::os_error(errno));
      break;
    }
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct stat own {};
    if (::fstatat(::dirfd(dir.get()), ent->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0)
      throw std::runtime_error("Failed to read metadata: " + text::os_error(errno));
    nlohmann::ordered_json entry;
    // File names are plain bytes on Linux but JSON text must be UTF-8. Undecodable bytes are
    // replaced, so the returned path can then differ from the one on disk.
    entry["name"] = text::utf8_lossy(name);
    entry["path"] = text::utf8_lossy(join(path, name));
    entry["is_dir"] = S_ISDIR(own.st_mode);
    list.push_back(std::move(entry));
  }
  return list;
}

bool check_file_exists(const std::string& path) {
  struct stat st {};
  // Folders count as existing too. A link whose target is gone, or a path that may not be
  // searched, gives false.
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace kestrune
