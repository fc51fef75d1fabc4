/*
 * Publishes the work folder in the process environment, creates its subfolders and checks for
 * FFmpeg tools. setup_env and create_folders use the path they are given, while
 * check_ffmpeg_binary asks platform::app_data_dir.
 */
#include "work_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "init_log.hpp"
#include "platform/platform.hpp"
#include "text.hpp"

namespace kestrune {
namespace fs = std::filesystem;

void setup_env(const std::string& work_dir) {
  // Trailing separators are removed only for the PATH entry, to avoid a doubled slash;
  // APP_WORK_DIR keeps the text as given.
  std::string base = work_dir;
  while (!base.empty() && (base.back() == '/' || base.back() == '\\')) base.pop_back();
  std::string ffmpeg_dir = base + "/ffmpeg/bin";
  const char* old = std::getenv("PATH");
  std::string previous = old && text::valid_utf8(old) ? old : "";
  if (setenv("APP_WORK_DIR", work_dir.c_str(), 1) != 0 ||
      setenv("PATH", (ffmpeg_dir + ":" + previous).c_str(), 1) != 0)
    throw std::runtime_error("cannot set the environment: " + text::os_error(errno));
  KLOG_INFO("FFmpeg sidecar bin dir prepended to PATH: {}", ffmpeg_dir);
}

void create_folders(const std::string& work_dir) {
  for (const char* name : {"/bin", "/logs", "/tmp", "/SrcVideos", "/OutputVideos", "/data"}) {
    std::error_code ec;
    // A folder that already exists is no error, so this can run at every start. The first failure
    // stops the loop and leaves the earlier folders in place.
    fs::create_directories(work_dir + name, ec);
    if (ec) throw std::runtime_error(text::os_error(ec.value()));
  }
}

void check_ffmpeg_binary(const std::string& name) {
  std::string dir;
  try {
    dir = platform::app_data_dir();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Failed to get app data directory: ") + e.what());
  }
  std::string path = (fs::path(dir) / "ffmpeg" / "bin" / name).string();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return;
  std::string msg = name + " binary not found at: " + text::debug_quote(path);
  KLOG_ERROR("{}", msg);
  throw std::runtime_error(msg);
}

}  // namespace kestrune
