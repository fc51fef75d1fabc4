// Downloads with progress events, the FFmpeg package check and the application updater.
// Every failure is one plain error text (std::runtime_error), never a RunTimeError.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "command_types.hpp"

namespace kestrune::updates {

// ---- downloads ----

// The state of one running download; each event carries a copy.
struct Progress {
  std::uint64_t filesize = 0;    // Content-Length, 0 when the response has none
  std::uint64_t transfered = 0;  // spelled so on the wire
  double transfer_rate = 0;      // bytes per second since the response headers arrived
  double percentage = 0;         // whole number 0..100; stays 0 without a size

  nlohmann::ordered_json to_json() const;
};

inline constexpr const char* kProgressEvent = "DOWNLOAD_PROGRESS";
inline constexpr const char* kFinishedEvent = "DOWNLOAD_FINISHED";

struct DownloadOptions {
  // The transfer has no overall limit, but one that brings fewer than stall_bytes in
  // stall_timeout is given up on, so the page's progress dialog cannot wait for ever.
  std::chrono::seconds stall_timeout{60};
  std::uint64_t stall_bytes = 1024;
  // A package larger than this is refused (0: no ceiling); real ones are a few hundred MB.
  std::uint64_t max_bytes = std::uint64_t{1} << 30;
};

// What is downloaded is run as a program afterwards: https only, and plain http only to
// this machine. Throws the reason when `url` is refused.
void check_download_url(const std::string& url);

// Streams `url` into a new file beside `path` (no folders made) and renames it over `path`
// once complete, sending DOWNLOAD_PROGRESS at most every 100 ms and DOWNLOAD_FINISHED at the
// end through `emit` (may be empty). Throws the failure's text; on failure `path` is as it
// was and nothing is left beside it.
void download_to(const std::string& url, const std::string& path, const commands::Emit& emit,
                 const DownloadOptions& options = {});

// The command: download_to, then on failure the log line.
boost::asio::awaitable<commands::Value> download_file(commands::ContextPtr ctx, std::string url,
                                                      std::string path);

// ---- the FFmpeg package check ----

// Reads the service's reply strictly and writes it anew with exactly the known keys.
// Throws "Failed to parse response: …" or "Invalid response code: …".
nlohmann::ordered_json read_check_libs_reply(const std::string& body);

// The whole check on the calling thread (it blocks up to 10 s).
nlohmann::ordered_json check_libs_update_blocking();
boost::asio::awaitable<commands::Value> check_libs_update();

// ---- the application updater ----

// Splits an optional metadata block ({"force_update": bool} then "\n---\n") off release
// notes: (notes to show, force flag).
std::pair<std::optional<std::string>, bool> extract_update_body_metadata(
    const std::optional<std::string>& notes);

// A feed date-time "2025-03-01T08:05:00Z" written as "2025-03-01 8:05:00.0 +00:00:00".
// Throws on a text that is not an RFC 3339 date-time.
std::string format_release_date(std::string_view rfc3339);

// Semantic versions ("1.2.3", "1.2.3-beta.1", an optional leading "v"): <0, 0 or >0.
// Throws on a text that is not one.
int compare_versions(std::string_view a, std::string_view b);

// A minisign public key: its id and its Ed25519 key.
struct PublicKey {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, 32> key{};
};
// Either the key line ("RW…") or the base64 of the whole .pub file. Throws when neither.
PublicKey parse_public_key(std::string_view text);
// Checks a .minisig text (or its base64) for `file`: key id, the file's signature and the
// signature over the trusted comment. Throws the reason when any of them does not hold;
// answers the trusted comment.
std::string verify_signature(const PublicKey& key, std::string_view signature,
                             const std::filesystem::path& file);

// What a signed trusted comment says: words "name:value" separated by spaces. Releases are
// signed with "version:1.2.0 file:kestrune-linux-x64", FFmpeg packages with
// "package:ffmpeg version:5.1.6 file:ffmpeg-linux-x64.zip". None when `name` is absent or
// given twice.
std::optional<std::string> comment_field(std::string_view comment, std::string_view name);

// Installs the FFmpeg package `zip_path` into `work_dir`: its signature `<zip_path>.minisig`
// must hold for the build's key (or the one set_updater_config gave) and say
// "package:ffmpeg", and every entry must lie below "ffmpeg/". The archive is unpacked into a
// staging folder beside `work_dir`/ffmpeg, its tools in bin/ made executable, and the folder
// swapped in whole only when every entry is written and checked: a refused or failed install
// leaves the previous tools as they were. Throws the reason.
void install_ffmpeg_package(const std::string& zip_path, const std::filesystem::path& work_dir);

struct UpdaterConfig {
  std::string feed_url;    // may carry a query; target and version are appended
  std::string public_key;  // see parse_public_key
  std::string current_version;
  std::string target;                // the platform id
  std::filesystem::path executable;  // the file an update replaces; empty: this program
  // Starts the installed program in place of this one. Empty: exec it with our arguments.
  std::function<void(const std::filesystem::path& executable)> relaunch;
  DownloadOptions download;
};

// The build's feed (KESTRUNE_UPDATE_FEED_URL, replaced at run time by the environment
// variable of the same name) and key, this version and platform.
UpdaterConfig default_updater_config();
// What the commands use from now on; none restores default_updater_config. For tests.
void set_updater_config(std::optional<UpdaterConfig> config);

struct Release {
  std::string version;
  std::optional<std::string> date;  // already formatted
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
};

class Updater {
 public:
  // Throws the reason when the configuration cannot make an updater.
  explicit Updater(UpdaterConfig config);
  // The newer release the feed offers, or none.
  std::optional<Release> check() const;
  // Downloads the package next to the executable, verifies it and replaces the executable.
  void download_and_install(const Release& release) const;
  // Starts the installed program (the default never returns).
  void relaunch() const;

 private:
  UpdaterConfig config_;
  PublicKey key_;
  std::filesystem::path executable_;
};

// What a relaunch does to running jobs: `stop` before the exec ends their children (which
// would leave half-written files under their final names), `resume` when the process goes
// on after all. Set by whoever owns the job runner; an empty one does nothing.
struct JobHooks {
  std::function<void()> stop;
  std::function<void()> resume;
};
void set_job_hooks(JobHooks hooks);

nlohmann::ordered_json check_app_update_blocking(const UpdaterConfig& config);
void install_and_relaunch_update_blocking(const UpdaterConfig& config);
boost::asio::awaitable<commands::Value> check_app_update();
boost::asio::awaitable<commands::Value> install_and_relaunch_update();

}  // namespace kestrune::updates
