// Installing a signed FFmpeg package into the work folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "init_log.hpp"
#include "safe_file.hpp"
#include "text.hpp"
#include "updates/internal.hpp"
#include "zip_reader.hpp"

namespace kestrune::updates {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The tools are run from bin/ as soon as the folder is in place.
void make_tools_executable(const fs::path& bin) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(bin, ec))) return;
  for (const auto& entry : fs::directory_iterator(bin, ec)) {
    if (!fs::is_regular_file(entry.symlink_status())) continue;
    if (::chmod(entry.path().c_str(), 0755) != 0)
      fail("Cannot make " + entry.path().string() + " executable: " + text::os_error(errno));
  }
  if (ec) fail("Cannot read " + bin.string() + ": " + text::os_error(ec.value()));
}

}  // namespace

void install_ffmpeg_package(const std::string& zip_path, const fs::path& work_dir) {
  global_init();
  const std::string shown = text::clip(zip_path);
  auto refuse = [&](const std::string& why) -> void {
    fail("Refusing the FFmpeg package " + shown + ": " + why);
  };
  PublicKey key;
  try {
    key = parse_public_key(current_config().public_key);
  } catch (const std::exception& e) {
    refuse(std::string("the build's package key is unusable: ") + e.what());
  }
  const std::string sig_path = zip_path + ".minisig";
  int err = 0;
  auto signature = safe_file::read_regular(sig_path.c_str(), err);
  if (!signature)
    refuse("no signature at " + text::clip(sig_path) + " (" + safe_file::error_text(err) + ")");
  unique_fd fd = safe_file::open_regular(zip_path.c_str(), err);
  if (fd.get() < 0) fail("Cannot open " + shown + ": " + safe_file::error_text(err));
  std::string comment;
  try {
    comment = verify_open_file(key, *signature, fd.get(), zip_path);
  } catch (const std::exception& e) {
    refuse(e.what());
  }
  if (comment_field(comment, "package") != std::optional<std::string>("ffmpeg"))
    refuse("its signature is not for an FFmpeg package (trusted comment: " + text::clip(comment) +
           ")");

  // Beside ffmpeg/, so that the swap is a rename on one file system.
  const fs::path target = work_dir / "ffmpeg";
  const fs::path staging = work_dir / (".ffmpeg-staging-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove_all(staging, ec);  // what an earlier, interrupted install of this process left
  if (ec) fail("Cannot clear " + staging.string() + ": " + text::os_error(ec.value()));
  try {
    // The bytes unpacked are the ones whose signature was checked: the same descriptor.
    zip::extract_folder(fd.get(), zip_path, "ffmpeg", staging.string());
    struct stat st {};
    if (::lstat((staging / "bin" / "ffmpeg").c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      refuse("it holds no ffmpeg/bin/ffmpeg");
    make_tools_executable(staging / "bin");
    if (::lstat(target.c_str(), &st) != 0) {
      if (errno != ENOENT) fail("Cannot examine " + target.string() + ": " + text::os_error(errno));
      if (::rename(staging.c_str(), target.c_str()) != 0)
        fail("Cannot put the new tools at " + target.string() + ": " + text::os_error(errno));
    } else {
      // One step: the old tools stay whole until the new ones are in place.
      if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0)
        fail("Cannot put the new tools at " + target.string() + ": " + text::os_error(errno));
    }
  } catch (...) {
    fs::remove_all(staging, ec);
    throw;
  }
  KLOG_INFO("FFmpeg package {} installed at {}", shown, target.string());
  // Now the previous tools (running jobs keep theirs open).
  fs::remove_all(staging, ec);
  if (ec)
    KLOG_WARN("Cannot remove the previous FFmpeg tools at {}: {}", staging.string(),
              text::os_error(ec.value()));
}

}  // namespace kestrune::updates
