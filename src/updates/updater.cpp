// The application updater: its configuration, the feed check, the install and the relaunch.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "init_log.hpp"
#include "platform/platform.hpp"
#include "runtime.hpp"
#include "safe_file.hpp"
#include "text.hpp"
#include "updates/internal.hpp"

namespace kestrune::updates {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Guards config_override. Readers take a copy under it, so work that has started keeps its own
// settings while another thread replaces them.
std::mutex config_lock;
// Empty means the defaults, which current_config() builds afresh on each call, so a changed
// environment variable is noticed.
std::optional<UpdaterConfig> config_override;

// Percent-encodes a query value, so a version such as "1.2.0+7" is sent as "1.2.0%2B7" and its
// plus is not read as a space. The buffer belongs to curl and has to go back through curl_free.
std::string escape(const std::string& s) {
  char* e = curl_easy_escape(nullptr, s.c_str(), static_cast<int>(s.size()));
  if (!e) fail("out of memory");
  std::string out = e;
  curl_free(e);
  return out;
}

// Treats a missing key and a JSON null alike, as no value. Any other non-string type throws, so a
// malformed feed is not mistaken for one that leaves the field out.
std::optional<std::string> optional_text(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string())
    fail(std::string("invalid type for `") + key + "` in the feed: expected a string");
  return it->get<std::string>();
}

// Splits on the NUL that ends each argument, so empty arguments survive: "app\0\0-x\0" gives
// "app", "" and "-x". If the file cannot be read the result is empty, which relaunch() has to
// handle.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i] == '\0') {
      args.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  return args;
}

// A function-local static is built on first use, so the hooks can be set even while other files'
// globals are still being initialised.
std::mutex& hooks_lock() {
  static std::mutex m;
  return m;
}

JobHooks& hooks_cell() {
  static JobHooks h;
  return h;
}

// Returns a copy, so the hooks run without the lock held and may themselves call set_job_hooks()
// without a deadlock.
JobHooks job_hooks() {
  std::lock_guard g(hooks_lock());
  return hooks_cell();
}

}  // namespace

void set_job_hooks(JobHooks hooks) {
  std::lock_guard g(hooks_lock());
  hooks_cell() = std::move(hooks);
}

UpdaterConfig current_config() {
  std::lock_guard g(config_lock);
  return config_override ? *config_override : default_updater_config();
}

// The environment variable wins only when it is set, non-empty and valid UTF-8; otherwise the
// built-in address is used. The executable is not set here, and the Updater constructor looks up
// an empty one.
UpdaterConfig default_updater_config() {
  UpdaterConfig c;
  const char* feed = std::getenv("KESTRUNE_UPDATE_FEED_URL");
  c.feed_url = feed && *feed && text::valid_utf8(feed) ? feed : KESTRUNE_UPDATE_FEED_URL;
  c.public_key = KESTRUNE_UPDATE_PUBKEY;
  c.current_version = KESTRUNE_VERSION;
  c.target = platform::platform_id();
  return c;
}

// Passing nullopt goes back to the defaults. Jobs already started hold their own copy and do not
// see the change.
void set_updater_config(std::optional<UpdaterConfig> config) {
  std::lock_guard g(config_lock);
  config_override = std::move(config);
}

// Checks every setting the later steps rely on, so a bad key, feed address or current version
// fails here, before any request is made.
Updater::Updater(UpdaterConfig config) : config_(std::move(config)) {
  global_init();
  try {
    key_ = parse_public_key(config_.public_key);
  } catch (const std::exception& e) {
    fail(std::string("the configured public key is unusable: ") + e.what());
  }
  try {
    check_download_url(config_.feed_url);
  } catch (const std::exception& e) {
    fail("the update feed address " + config_.feed_url + " is refused: " + e.what());
  }
  // The result is dropped; the call is made for its exception, so later comparisons can count on a
  // current version that parses.
  parse_version(config_.current_version);
  executable_ = config_.executable;
  if (executable_.empty()) {
    std::error_code ec;
    // Resolved now and kept, because once the install has renamed a new file over this one, Linux
    // reports the link's target as deleted and relaunch() could not use it.
    executable_ = fs::read_symlink("/proc/self/exe", ec);
    if (ec) fail("cannot find this program's file: " + text::os_error(ec.value()));
  }
}

// Returns nothing both for status 204 and for a release that is not newer than the current
// version; every other unusable answer throws.
std::optional<Release> Updater::check() const {
  // Joins with "&" when the address already has a query: one ending in "?channel=beta" continues
  // with "&target=", a plain one with "?target=".
  std::string url =
      config_.feed_url + (config_.feed_url.find('?') == std::string::npos ? "?" : "&") +
      "target=" + escape(config_.target) + "&current_version=" + escape(config_.current_version);
  Easy easy;
  std::string body;
  curl_easy_setopt(easy.h, CURLOPT_URL, url.c_str());
  // The first request may use http, but redirects may lead only to https.
  curl_easy_setopt(easy.h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy.h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy.h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy.h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(easy.h, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(easy.h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy.h, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(easy.h);
  if (rc != CURLE_OK) fail(easy.describe(rc));
  long status = 0;
  curl_easy_getinfo(easy.h, CURLINFO_RESPONSE_CODE, &status);
  // Has to come before the range test and the parse: 204 counts as success but has no body, so it
  // would be reported as invalid JSON.
  if (status == 204) return std::nullopt;
  if (status < 200 || status > 299) fail("the update feed answered " + status_text(status));
  json feed;
  try {
    feed = json::parse(body);
  } catch (const json::exception& e) {
    fail(std::string("the update feed is not JSON: ") + e.what());
  }
  if (!feed.is_object()) fail("the update feed is not a JSON object");
  Release r;
  auto version = optional_text(feed, "version");
  auto url_text = optional_text(feed, "url");
  auto signature = optional_text(feed, "signature");
  if (!version || !url_text || !signature)
    fail("the update feed lacks `version`, `url` or `signature`");
  r.version = *version;
  // Equal versions count as up to date. The date and notes are read only after this, so a
  // malformed date in an old release raises no error.
  if (compare_versions(r.version, config_.current_version) <= 0) return std::nullopt;
  if (auto date = optional_text(feed, "pub_date")) r.date = format_release_date(*date);
  r.notes = optional_text(feed, "notes");
  r.url = *url_text;
  r.signature = *signature;
  return r;
}

// Downloads beside the program, verifies the signature and the signed version, then renames the
// file into place. Until that rename succeeds the installed program is unchanged, and any failure
// removes the partial file.
void Updater::download_and_install(const Release& release) const {
  const fs::path dir = executable_.parent_path();
  // Beside the program, so the final rename stays on one file system and is atomic.
  const fs::path part =
      dir / ("." + executable_.filename().string() + ".update-" + std::to_string(::getpid()));
  // The download lands at `part` by a rename (a link planted at the name is replaced, not
  // written through); what is checked, made executable and renamed is then this very file,
  // read through its descriptor.
  int err = 0;
  // Also runs when the download never created the file, so the result of unlink is ignored.
  auto discard = [&] { ::unlink(part.c_str()); };
  try {
    download_to(release.url, part.string(), {}, config_.download);
    unique_fd fd = safe_file::open_regular(part.c_str(), err, false);
    if (fd.get() < 0)
      fail("the downloaded update at " + part.string() + " was replaced while it was written");
    const std::string comment = verify_open_file(key_, release.signature, fd.get(), part);
    // The feed is not signed, only the package and its trusted comment: the version that
    // counts is the signed one, so an old package cannot be passed off as a new release.
    const auto signed_version = comment_field(comment, "version");
    if (!signed_version) fail("the signature names no version");
    if (*signed_version != release.version)
      fail("the package is signed as version " + text::clip(*signed_version) + ", not " +
           text::clip(release.version));
    // The release comes from the caller, so the comparison made in check() is not relied on: the
    // signed version itself must be newer than the running one.
    int order = 0;
    try {
      order = compare_versions(*signed_version, config_.current_version);
    } catch (const std::exception& e) {
      fail(std::string("the signed version is unusable: ") + e.what());
    }
    if (order <= 0)
      fail("the package is signed as version " + text::clip(*signed_version) + ", not newer than " +
           config_.current_version);
    struct stat st {};
    // Carries over the old program's permission bits, or uses 0755 if it cannot be examined.
    // Execution by the owner is then added: 0644 becomes 0744.
    mode_t mode = ::stat(executable_.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
    if (::fchmod(fd.get(), mode | S_IXUSR) != 0)
      fail("cannot make the update executable: " + text::os_error(errno));
    // Flushed before the rename, so that a crash cannot leave the program's name on a file whose
    // contents never reached the disk.
    if (::fsync(fd.get()) != 0) fail("cannot flush the update to disk: " + text::os_error(errno));
    // A rename, never a write into the old file: that may be running (and would be busy).
    if (::rename(part.c_str(), executable_.c_str()) != 0)
      fail("cannot replace " + executable_.string() + ": " + text::os_error(errno));
  } catch (...) {
    discard();
    throw;
  }
}

// With a configured relaunch function this calls it and returns. Otherwise execv replaces the
// process image, keeping the process id, and control comes back only on failure.
void Updater::relaunch() const {
  if (config_.relaunch) {
    config_.relaunch(executable_);
    return;
  }
  std::vector<std::string> args = own_arguments();
  // Guarantees that args[0] exists for the assignment below when the command line could not be
  // read.
  if (args.empty()) args.push_back(executable_.string());
  args[0] = executable_.string();
  // Holds pointers into the strings of args, so args must not change from here on. execv needs the
  // closing null pointer.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Our descriptors (the single-instance lock and socket included) are close-on-exec.
  ::execv(executable_.c_str(), argv.data());
  fail("cannot start the installed program: " + text::os_error(errno));
}

namespace {

// The updater for `config`, and the newest release its feed offers (none when up to date).
// Each failure carries the text of its step; `log` also writes the check's failure to the log.
std::pair<std::optional<Updater>, std::optional<Release>> checked_updater(
    const UpdaterConfig& config, bool log) {
  std::optional<Updater> updater;
  try {
    updater.emplace(config);
  } catch (const std::exception& e) {
    fail(std::string("Failed to build updater: ") + e.what());
  }
  std::optional<Release> release;
  try {
    release = updater->check();
  } catch (const std::exception& e) {
    std::string text = std::string("Failed to check for updates: ") + e.what();
    if (log) KLOG_ERROR("{}", text);
    fail(text);
  }
  return {std::move(updater), std::move(release)};
}

}  // namespace

// Both outcomes fill the same five keys in the same order, so the caller can read them without
// testing which exist; unknown values are null.
ordered_json check_app_update_blocking(const UpdaterConfig& config) {
  auto [updater, release] = checked_updater(config, true);
  ordered_json info;
  if (!release) {
    info["should_update"] = false;
    info["version"] = nullptr;
    info["date"] = nullptr;
    info["body"] = nullptr;
    info["force_update"] = false;
    return info;
  }
  auto [body, force] = extract_update_body_metadata(release->notes);
  info["should_update"] = true;
  info["version"] = release->version;
  info["date"] = release->date ? ordered_json(*release->date) : ordered_json(nullptr);
  info["body"] = body ? ordered_json(*body) : ordered_json(nullptr);
  info["force_update"] = force;
  return info;
}

// Asks the feed again instead of taking a release from the caller, so what is installed is what
// the feed offers now.
void install_and_relaunch_update_blocking(const UpdaterConfig& config) {
  auto [updater, release] = checked_updater(config, false);
  if (!release) fail("No update available");
  try {
    updater->download_and_install(*release);
  } catch (const std::exception& e) {
    fail(std::string("Failed to install update: ") + e.what());
  }
  // The exec ends every running job's child, which would leave a half-written file under
  // its final name.
  const JobHooks hooks = job_hooks();
  // Jobs are stopped only after the install has succeeded, so a failed download or signature check
  // does not interrupt them.
  if (hooks.stop) hooks.stop();
  try {
    updater->relaunch();
  } catch (...) {
    // The old program is still running after a failed start, so its jobs must be allowed again
    // before the error goes on.
    if (hooks.resume) hooks.resume();
    throw;
  }
  // Only a stand-in relaunch returns; the program goes on.
  if (hooks.resume) hooks.resume();
}

// Copies the settings into the job, which runs through spawn_blocking because the check waits on
// the network.
boost::asio::awaitable<commands::Value> check_app_update() {
  auto job = [config = current_config()] { return check_app_update_blocking(config); };
  co_return co_await runtime::spawn_blocking(job);
}

// The null result is reached only with a configured relaunch function; a successful exec never
// returns here.
boost::asio::awaitable<commands::Value> install_and_relaunch_update() {
  auto job = [config = current_config()] { install_and_relaunch_update_blocking(config); };
  co_await runtime::spawn_blocking(job);
  co_return nullptr;
}

}  // namespace kestrune::updates
