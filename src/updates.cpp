/*
 * Fetches files and update information over HTTP with libcurl, checks minisign signatures with
 * libsodium, and puts new program and FFmpeg files in place by rename. A download runs through one
 * Transfer: curl's callbacks create a file beside the target, fill it and report progress, and the
 * complete file is then renamed over the target. An Updater asks its feed for a newer release,
 * downloads the package, verifies it against the configured key, swaps the program file and starts
 * it. The FFmpeg install unpacks a signed archive into a staging folder and exchanges that with
 * the old tools. Failures travel as exceptions whose text names the failed step, and the coroutine
 * commands hand the blocking work to runtime::spawn_blocking.
 */
#include "updates.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "ffmpeg_runner.hpp"
#include "init_log.hpp"
#include "platform/platform.hpp"
#include "request_util.hpp"
#include "runtime.hpp"
#include "safe_file.hpp"
#include "text.hpp"
#include "unicode_space.hpp"
#include "zip_reader.hpp"

namespace kestrune::updates {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

// Being [[noreturn]], it can stand at the end of a function that returns a value, as in
// parse_public_key, without a return after it.
[[noreturn]] void fail(std::string text) { throw std::runtime_error(std::move(text)); }

// Concurrent callers wait until the first has finished. If the set-up throws, call_once leaves the
// flag unset, so the next caller tries again.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
  });
}

using request_util::status_text;

// Owns a curl handle with its header list and error buffer. curl keeps the address of `error` and
// writes to it during the transfer, so an Easy has to stay where it is until the transfer ends;
// the deleted copies also rule out moves.
struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  Easy() {
    if (!h) fail("curl_easy_init failed");
    // Without this curl may use SIGALRM to time out name lookups, which does not work reliably in
    // a process with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    request_util::use_ca_bundle_from_env(h);
  }
  ~Easy() {
    // CURLOPT_HTTPHEADER does not take ownership of the list, so it is freed here; a null list is
    // accepted.
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
  // Add headers before CURLOPT_HTTPHEADER is set: the option takes the head of the list, which is
  // null until the first append.
  void header(const std::string& line) { headers = curl_slist_append(headers, line.c_str()); }
  // "Name;" is libcurl's way to send a header with an empty value ("Name:" drops it).
  void header(const std::string& name, const std::string& value) {
    // The name "X-App-Id" with the value "demo" gives "X-App-Id: demo"; with an empty value it
    // gives "X-App-Id;".
    header(value.empty() ? name + ";" : name + ": " + value);
  }
  // Prefers what curl wrote to the error buffer, which is more specific than the fixed text for
  // the code, and falls back to that text when the buffer is empty. Trailing line breaks go, so
  // that the result fits inside a longer message.
  std::string describe(CURLcode rc) const {
    std::string detail = error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    return detail;
  }
};

bool is_loopback_host(std::string host) {
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  // 127.0.0.0/8 written as four decimal parts.
  int parts = 0;
  std::size_t i = 0;
  unsigned first = 0;
  // `i` may equal the size, so that a trailing dot yields an empty last part, which is refused; an
  // empty host fails the same way.
  while (i <= host.size()) {
    std::size_t dot = host.find('.', i);
    std::string_view part = std::string_view(host).substr(i, dot == std::string::npos ? std::string::npos : dot - i);
    unsigned v = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    // The test on `end` refuses a part with something after its digits, such as "1x", which
    // from_chars alone would accept as 1.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || v > 255) return false;
    if (parts == 0) first = v;
    ++parts;
    if (dot == std::string::npos) break;
    i = dot + 1;
  }
  return parts == 4 && first == 127;
}

// A header value must not be able to add header lines of its own.
void check_header_value(const char* name, const std::string& value) {
  // Read as unsigned char so that UTF-8 bytes from 0x80 up pass; as negative chars they would
  // count as below 0x20. Tab, CR, LF and NUL are refused.
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7f) fail(std::string("the value of ") + name + " holds a control character");
}

// The blank line after the headers of a reply whose body follows: not a 1xx, and not a
// redirect that is followed. Failures after it concern the body, not the request.
bool reply_headers_done(CURL* h, std::string_view line) {
  // curl hands over one header line at a time with its line ending, so the blank line is the
  // ending alone.
  if (line != "\r\n" && line != "\n") return false;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // 200 and 404 give true, 100 and 302 false: an error reply counts as answered too, and its
  // status can then be reported.
  return status >= 200 && (status < 300 || status >= 400);
}

// Wall-clock time, since the value is sent to a server; the timing of transfers uses the steady
// clock instead.
std::int64_t epoch_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- the transfer ----

constexpr long kDownloadBuffer = 512 * 1024;

// A new file beside `path` for the download, made with O_EXCL so that nothing already there
// (a user's file, a link) is opened, emptied or removed; the name is returned in `made`.
int create_beside(const std::string& path, std::string& made) {
  // Atomic because downloads may run in several threads at once; together with the process id it
  // keeps their names apart.
  static std::atomic<unsigned> counter{0};
  const fs::path p(path);
  for (int attempt = 0; attempt < 100; ++attempt) {
    // For a target "/tmp/a.zip" in process 42 the first name is "/tmp/.a.zip.download-42-0". The
    // same folder is needed so that the later rename stays on one file system.
    fs::path tmp = p.parent_path() / ("." + p.filename().string() + ".download-" +
                                      std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // The umask reduces the mode 0666, as for an ordinary new file. O_CLOEXEC keeps the descriptor
    // out of programs that this process starts.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      made = tmp.string();
      return fd;
    }
    // A taken name is the one failure that another name can cure. For the others errno is left as
    // it is, because begin() turns it into the message.
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

// The state of one download, given to curl's callbacks as their user pointer. begin() runs at most
// once, at the first body chunk or, without one, after the perform; chunk() writes the data and
// commit() puts the file in place. A callback reports failure by storing the reason in `stopped`
// and returning a short count, and download_to throws that text. The reference members must
// outlive the object.
struct Transfer {
  Transfer(const std::string& u, const std::string& p, const commands::Emit& e, Easy& h,
           const DownloadOptions& o)
      : url(text::clip(u)), path(text::clip(p)), target(p), emit(e), easy(h), options(o) {}
  // The arguments as error texts show them (a huge one cut short).
  const std::string url;
  const std::string path;
  // The path as given, used for the file operations; `path` may have been cut short and serves
  // messages alone.
  const std::string& target;
  const commands::Emit& emit;
  Easy& easy;
  const DownloadOptions& options;
  // The file being written beside the target; renamed over it only when complete.
  std::string part;

  // A filesize of 0 means that no length is known (or that it is zero); percentage and
  // completeness are then not computed.
  Progress progress;
  // Set as soon as begin() is entered, even if it then fails, so it does not promise an open file.
  bool started = false;
  bool headers_done = false;
  // When the latest header block ended. begin() takes it as the start for the transfer rate, so
  // that connecting and redirects do not pull the rate down.
  Clock::time_point headers_at = Clock::now();
  Clock::time_point start;
  Clock::time_point last_event;
  int fd = -1;
  // Why the transfer was stopped from a callback, when it was.
  std::optional<std::string> stopped;

  // Removes the unfinished file whenever download_to leaves by an exception; after a commit `part`
  // is empty and nothing is unlinked.
  ~Transfer() {
    close_file();
    if (!part.empty()) ::unlink(part.c_str());
  }

  void close_file() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // The complete file takes the target's place in one step. (Not flushed first: what is
  // fetched here is checked against its signature before it is used.)
  void commit() {
    // close() can report a write error that write() did not, so its result is checked before the
    // rename. `fd` is cleared either way, since Linux frees the descriptor even when close() fails
    // and the destructor must not close that number again. For the same reason EINTR is not taken
    // as a failure.
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0 && errno != EINTR) fail("Failed to write " + path + ": " + text::os_error(errno));
    if (::rename(part.c_str(), target.c_str()) != 0)
      fail("Failed to create " + path + ": " + text::os_error(errno));
    // The file no longer has this name; the empty string tells the destructor that there is
    // nothing to remove.
    part.clear();
  }

  // Does nothing without an emitter, as when the updater downloads its package.
  void send(const char* event) {
    if (!emit) return;
    try {
      emit(event, progress.to_json());
    } catch (...) {
      // A page that cannot be told does not stop the download.
    }
  }

  // The response's headers are complete and its body begins: check the status, create the file.
  bool begin() {
    started = true;
    long status = 0;
    curl_easy_getinfo(easy.h, CURLINFO_RESPONSE_CODE, &status);
    // Tested before the file is created, so the page that comes with a 404 is not written to disk.
    if (status < 200 || status > 299) {
      stopped = "Server returned " + status_text(status) + " for " + url;
      return false;
    }
    // curl leaves -1 here when the reply has no Content-Length; that becomes 0, the mark for an
    // unknown length.
    curl_off_t length = -1;
    curl_easy_getinfo(easy.h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    progress.filesize = length > 0 ? static_cast<std::uint64_t>(length) : 0;
    // An announced length is refused before a file exists. chunk() tests the received bytes as
    // well, for replies that announce none. A max_bytes of 0 sets no limit.
    if (options.max_bytes && progress.filesize > options.max_bytes) {
      stopped = too_large();
      return false;
    }
    // What is fetched here is run afterwards. The target is never opened: the download goes
    // to a new file beside it, renamed over it when complete, so a link planted at the name
    // is replaced rather than written through, and what was there stays until then. Only
    // a file (or a link) is replaced; a FIFO, a device or a folder there is refused.
    struct stat st {};
    // lstat looks at a link itself and not at what it leads to. A failed lstat falls through,
    // because a target that does not exist yet is the usual case.
    if (::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      stopped = "Failed to create " + path + ": " +
                (S_ISDIR(st.st_mode) ? text::os_error(EISDIR) : "not a regular file");
      return false;
    }
    fd = create_beside(target, part);
    if (fd < 0) {
      stopped = "Failed to create " + path + ": " + text::os_error(errno);
      return false;
    }
    start = headers_at;
    last_event = start;
    return true;
  }

  // Writes one piece of the body, then updates the figures and perhaps sends an event. False ends
  // the transfer, with the reason in `stopped`.
  bool chunk(const char* data, std::size_t size) {
    if (!started && !begin()) return false;
    if (!fd_ok()) return false;
    // write() may take fewer bytes than offered, so the loop offers the rest. After EINTR nothing
    // was written and the same piece is offered again.
    for (std::size_t done = 0; done < size;) {
      ssize_t n = ::write(fd, data + done, size - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        stopped = "Failed to write " + path + ": " + text::os_error(errno);
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    progress.transfered += size;
    // The chunk that crosses the limit is already in the file by now; it goes with the file when
    // download_to throws.
    if (options.max_bytes && progress.transfered > options.max_bytes) {
      stopped = too_large();
      return false;
    }
    if (progress.filesize != 0) {
      // 128 bits, so that the product with 100 cannot overflow. The division rounds down: 999 of
      // 1000 bytes give 99, and 100 appears only once the full length has arrived. The minimum
      // holds the figure at 100 if more bytes come than announced. This local hides the member
      // `part`.
      unsigned __int128 part = std::min(progress.transfered, progress.filesize);
      progress.percentage = static_cast<double>(static_cast<std::uint64_t>(part * 100 / progress.filesize));
    }
    auto now = Clock::now();
    double elapsed = std::chrono::duration<double>(now - start).count();
    // The average since the headers ended, in bytes per second: 3,000,000 bytes after 1.5 s give
    // 2,000,000. The test avoids a division by zero on a first chunk that comes at once.
    if (elapsed > 0) progress.transfer_rate = static_cast<double>(progress.transfered) / elapsed;
    // Holds the events to about ten a second, however many chunks arrive. The last state is not
    // lost, as download_to sends it with kFinishedEvent.
    if (std::chrono::duration_cast<std::chrono::milliseconds>(now - last_event).count() >= 100) {
      send(kProgressEvent);
      last_event = now;
    }
    return true;
  }

  bool fd_ok() const { return fd >= 0; }

  std::string too_large() const {
    return "Failed to download " + url + ": larger than the limit of " +
           std::to_string(options.max_bytes) + " bytes";
  }

  // A count smaller than the one given makes curl end the transfer with a write error; download_to
  // looks at `stopped` before that code.
  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    return t->chunk(data, size * n) ? size * n : 0;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self) {
    // The blank line ends a header block; the last block is the one whose body follows.
    auto* t = static_cast<Transfer*>(self);
    // curl's header data does not end in a NUL, so the length has to come from the two counts.
    std::string_view line(data, size * n);
    // A status line opens a new block, after a redirect or a 1xx for example, so what the previous
    // block set no longer holds.
    if (line.starts_with("HTTP/")) t->headers_done = false;
    if (line == "\r\n" || line == "\n") t->headers_at = Clock::now();
    if (reply_headers_done(t->easy.h, line)) t->headers_done = true;
    return size * n;
  }
};

}  // namespace

// ordered_json keeps the keys in the order written here. The names, `transfered` included, are
// what receivers of the events read.
ordered_json Progress::to_json() const {
  ordered_json j;
  j["filesize"] = filesize;
  j["transfered"] = transfered;
  j["transfer_rate"] = transfer_rate;
  j["percentage"] = percentage;
  return j;
}

// Returns normally for an accepted address and throws otherwise. The parsing is curl's own, so the
// host judged here is read by the same rules as in the transfer. https passes for whatever host;
// http passes when is_loopback_host accepts the host.
void check_download_url(const std::string& url) {
  global_init();
  CURLU* u = curl_url();
  if (!u) fail("out of memory");
  std::unique_ptr<CURLU, void (*)(CURLU*)> guard(u, curl_url_cleanup);
  // With no flags curl does not guess a scheme, so an address without one is refused as malformed.
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) fail("malformed URL");
  char* scheme = nullptr;
  char* host = nullptr;
  std::string s, h;
  if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
    // The text belongs to curl and needs curl_free, so it is copied first.
    s = scheme;
    curl_free(scheme);
  }
  if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    h = host;
    curl_free(host);
  }
  if (s == "https") return;
  if (s == "http" && is_loopback_host(h)) return;
  fail("only https addresses are accepted (plain http only to this machine)");
}

// Checks the address, runs the transfer, sorts a failure by how far the reply had come, and then
// commits. Whatever throws, the file at `path` stays as it was, since nothing before the rename
// touches it.
void download_to(const std::string& url, const std::string& path, const commands::Emit& emit,
                 const DownloadOptions& options) {
  global_init();
  try {
    check_download_url(url);
  } catch (const std::exception& e) {
    fail("Failed to request " + text::clip(url) + ": " + e.what());
  }
  Easy easy;
  // Declared after `easy`, to which it refers, and so destroyed before it.
  Transfer t{url, path, emit, easy, options};
  easy.header("User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:91.0) Gecko/20100101 Firefox/91.0");
  easy.header("Accept: application/octet-stream");
  curl_easy_setopt(easy.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.h, CURLOPT_HTTPHEADER, easy.headers);
  curl_easy_setopt(easy.h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect may only lead to https, whatever the first address was.
  curl_easy_setopt(easy.h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy.h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy.h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // A stall is fewer than stall_bytes in stall_timeout, so a drip of a few bytes a second
  // cannot hold the download (and the page's progress dialog) open for good.
  const long stall_seconds =
      static_cast<long>(std::max<std::int64_t>(1, options.stall_timeout.count()));
  // curl wants a rate, so the allowance is divided by the time: 60,000 bytes in 30 s become 2,000
  // bytes a second, and the remainder of an uneven division is dropped. Both figures are held at 1
  // or more, since a time of 0 would divide by zero and curl takes 0 as no limit.
  const long stall_rate =
      static_cast<long>(std::max<std::uint64_t>(1, options.stall_bytes / stall_seconds));
  curl_easy_setopt(easy.h, CURLOPT_LOW_SPEED_LIMIT, stall_rate);
  curl_easy_setopt(easy.h, CURLOPT_LOW_SPEED_TIME, stall_seconds);
  // With this curl itself can refuse a reply by its Content-Length, before begin() has run; that
  // case is sorted out after the perform.
  if (options.max_bytes)
    curl_easy_setopt(easy.h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
  // Large reads: each chunk is one write to the file and one look at the clock, and curl's
  // default of 16 KiB makes that 16,384 rounds for a 256 MiB archive.
  curl_easy_setopt(easy.h, CURLOPT_BUFFERSIZE, kDownloadBuffer);
  curl_easy_setopt(easy.h, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(easy.h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy.h, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy.h, CURLOPT_HEADERDATA, &t);
  CURLcode rc = curl_easy_perform(easy.h);
  // Goes first because curl's own code would just say that writing the data failed.
  if (t.stopped) fail(*t.stopped);
  // The low-speed limits end a transfer with the timeout code, so that code is explained with the
  // configured allowance in place of curl's text.
  auto why = [&] {
    if (rc == CURLE_OPERATION_TIMEDOUT)
      return "stalled: fewer than " + std::to_string(options.stall_bytes) + " bytes arrived in " +
             std::to_string(stall_seconds) + " s";
    return easy.describe(rc);
  };
  if (rc == CURLE_FILESIZE_EXCEEDED && !t.started) {
    // Refused on its Content-Length, before the end of the headers.
    long status = 0;
    curl_easy_getinfo(easy.h, CURLINFO_RESPONSE_CODE, &status);
    // An error page above the size limit is reported by its status; its size is not what went
    // wrong.
    if (status < 200 || status > 299)
      fail("Server returned " + status_text(status) + " for " + t.url);
    fail(t.too_large());
  }
  if (rc != CURLE_OK) {
    if (!t.started) {
      // The reply's headers arrived but no body chunk did: the status still decides, and a
      // good one means the body failed.
      if (!t.headers_done) fail("Failed to request " + t.url + ": " + why());
      // Called for its checks: a bad status, an excessive length or an unusable target gives a
      // better message than curl's code. If it succeeds, it has created an empty file, which the
      // destructor removes when a failure below throws.
      if (!t.begin()) fail(*t.stopped);
    }
    // A body cut short of a known length goes on to the comparison below, whose message gives both
    // counts, such as "700 of 1000 bytes".
    if (rc != CURLE_PARTIAL_FILE || t.progress.filesize == 0)
      fail("Failed to download " + t.url + ": " + why());
  }
  // A successful transfer without a body chunk has an empty body. begin() still has to judge the
  // status and to create the file that commit() puts in place.
  if (!t.started && !t.begin()) fail(*t.stopped);
  if (t.progress.filesize != 0 && t.progress.transfered != t.progress.filesize)
    fail("Incomplete download of " + t.url + ": " + std::to_string(t.progress.transfered) + " of " +
         std::to_string(t.progress.filesize) + " bytes");
  // Renamed before the event goes out, so that a listener told of the end finds the complete file
  // at `path`.
  t.commit();
  t.send(kFinishedEvent);
}

boost::asio::awaitable<commands::Value> download_file(commands::ContextPtr ctx, std::string url, std::string path) {
  // Captures copies, so the job does not depend on the coroutine's parameters. It hands its error
  // back as text, and the coroutine throws that as a CommandError.
  auto job = [ctx, url, path]() -> std::string {
    try {
      download_to(url, path, ctx ? ctx->emit : commands::Emit{});
      return {};
    } catch (const std::exception& e) {
      // What was at `path` before stays: the download never touched it.
      std::string error = e.what();
      KLOG_ERROR("Download of {} failed: {}", text::clip(url), error);
      // An empty string means success to the code below, so an exception without a text gets one
      // here.
      return error.empty() ? std::string("download failed") : error;
    }
  };
  std::string error = co_await runtime::spawn_blocking(job);
  if (!error.empty()) throw commands::CommandError(error);
  co_return nullptr;
}

// ---- the FFmpeg package check ----

namespace {

// The result refers into `object`, which must outlive it. A key that holds null counts as present
// and is left to the caller's type check.
const json& field(const json& object, const char* key, const char* where) {
  auto it = object.find(key);
  if (it == object.end()) fail(std::string("missing field `") + key + "` in " + where);
  return *it;
}

std::string string_field(const json& object, const char* key, const char* where) {
  const json& v = field(object, key, where);
  if (!v.is_string()) fail(std::string("invalid type for `") + key + "` in " + where + ": expected a string");
  return v.get<std::string>();
}

// Gathers a reply in memory, for the package list as well as the update feed. Returning 0 for a
// non-empty piece makes curl fail the transfer; a body of exactly 16 MiB still passes.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  auto* body = static_cast<std::string*>(out);
  // A package list is small; a body this large is not one.
  if (body->size() + size * n > 16 * 1024 * 1024) return 0;
  body->append(data, size * n);
  return size * n;
}

}  // namespace

// Builds a new object from the fields named here, so other fields of the reply are dropped, and
// one missing or mistyped field refuses the whole reply. `code` is judged last: a reply with
// another code and malformed `data` is reported as a parse failure.
ordered_json read_check_libs_reply(const std::string& body) {
  ordered_json out;
  std::int64_t code = 0;
  try {
    json reply = json::parse(body);
    if (!reply.is_object()) fail("expected a JSON object");
    const json& c = field(reply, "code", "the reply");
    if (!c.is_number_integer()) fail("invalid type for `code`: expected an integer");
    // The parser stores non-negative integers as unsigned, so each kind is compared in its own
    // type. 3,000,000,000 is refused, and so is a value above the signed 64-bit range, which would
    // turn negative if it were first read as signed.
    if (c.is_number_unsigned() ? c.get<std::uint64_t>() > INT32_MAX
                               : (c.get<std::int64_t>() > INT32_MAX || c.get<std::int64_t>() < INT32_MIN))
      fail("`code` is out of range for a 32-bit integer");
    code = c.get<std::int64_t>();
    const json& data = field(reply, "data", "the reply");
    if (!data.is_object()) fail("invalid type for `data`: expected an object");
    ordered_json d;
    d["platform"] = string_field(data, "platform", "data");
    const json& libs = field(data, "libs", "data");
    if (!libs.is_array()) fail("invalid type for `libs`: expected an array");
    d["libs"] = ordered_json::array();
    for (const json& lib : libs) {
      if (!lib.is_object()) fail("invalid type for an entry of `libs`: expected an object");
      ordered_json l;
      l["name"] = string_field(lib, "name", "a lib");
      l["version"] = string_field(lib, "version", "a lib");
      l["downloadUrl"] = string_field(lib, "downloadUrl", "a lib");
      d["libs"].push_back(std::move(l));
    }
    out["code"] = code;
    out["data"] = std::move(d);
  } catch (const std::exception& e) {
    fail(std::string("Failed to parse response: ") + e.what());
  }
  // Outside the try block, so that the text does not get the prefix for parse failures.
  if (code != 20000) fail("Invalid response code: " + std::to_string(code));
  return out;
}

ordered_json check_libs_update_blocking() {
  global_init();
  const std::string platform = platform::platform_id();
  const std::string app = request_util::app_name();
  const std::string version = KESTRUNE_VERSION;
  const std::string machine = request_util::machine_id();  // throws its stored text
  const std::string url = request_util::server_url() + "/front-api/check_libs_v2?beta=0&time=" + std::to_string(epoch_ms());
  KLOG_INFO("Checking libraries update from: {} (platform: {})", url, platform);

  // Held by pointer so that a failure of the constructor gets its own prefix while the handle
  // outlives the try block.
  std::unique_ptr<Easy> easy;
  try {
    easy = std::make_unique<Easy>();
  } catch (const std::exception& e) {
    fail(std::string("Failed to create HTTP client: ") + e.what());
  }
  try {
    // Tested before they reach curl, which sends header lines as they are given.
    check_header_value("X-App-Id", app);
    check_header_value("X-Client-Id", machine);
  } catch (const std::exception& e) {
    fail(std::string("Failed to fetch update info: ") + e.what());
  }
  easy->header("User-Agent", platform);
  easy->header("X-App-Id", app);
  easy->header("X-Client-Id", machine);
  easy->header("X-Current-Version", version);
  std::string body;
  // Remembers whether the headers of the final reply came in full, which tells a failed request
  // from a body that broke off.
  struct Seen {
    CURL* h;
    bool headers_done = false;
    static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self) {
      auto* s = static_cast<Seen*>(self);
      std::string_view line(data, size * n);
      if (line.starts_with("HTTP/")) s->headers_done = false;
      if (reply_headers_done(s->h, line)) s->headers_done = true;
      return size * n;
    }
  } seen{easy->h};
  curl_easy_setopt(easy->h, CURLOPT_HEADERFUNCTION, &Seen::on_header);
  curl_easy_setopt(easy->h, CURLOPT_HEADERDATA, &seen);
  curl_easy_setopt(easy->h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy->h, CURLOPT_HTTPHEADER, easy->headers);
  // Covers the whole request including the body, unlike the stall test of download_to, as the
  // reply is small.
  curl_easy_setopt(easy->h, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(easy->h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy->h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy->h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy->h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy->h, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(easy->h);
  // With complete headers the status is judged first, so a 500 whose body broke off is reported as
  // a 500.
  if (rc != CURLE_OK && !seen.headers_done) fail("Failed to fetch update info: " + easy->describe(rc));
  long status = 0;
  curl_easy_getinfo(easy->h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) fail("Server returned error: " + status_text(status));
  // The reply came but its body did not arrive whole.
  if (rc != CURLE_OK) fail("Failed to parse response: " + easy->describe(rc));
  return read_check_libs_reply(body);
}

boost::asio::awaitable<commands::Value> check_libs_update() {
  auto job = [] { return check_libs_update_blocking(); };
  co_return co_await runtime::spawn_blocking(job);
}

// ---- release notes ----

namespace {

// Reads the flag from an object or from an array with at most one element: {"force_update":true}
// and [true] give true, {} and [] give false. A flag that is null or of another type is an error.
// `force` is written on success alone.
bool read_metadata(std::string_view block, bool& force, std::string& error) {
  int force_keys = 0;
  json value;
  try {
    // A parsed object keeps one value for a repeated key, so repeats have to be counted during the
    // parse. Depth 1 means a key of the outermost object; the same name deeper down is not
    // counted. Returning true keeps the element.
    json::parser_callback_t count = [&force_keys](int depth, json::parse_event_t event, json& parsed) {
      if (event == json::parse_event_t::key && depth == 1 && parsed == "force_update") ++force_keys;
      return true;
    };
    value = json::parse(block, count);
  } catch (const json::exception& e) {
    error = e.what();
    return false;
  }
  const json* flag = nullptr;
  if (value.is_object()) {
    if (force_keys > 1) {
      error = "duplicate field `force_update`";
      return false;
    }
    auto it = value.find("force_update");
    if (it != value.end()) flag = &*it;
  } else if (value.is_array()) {
    if (value.size() > 1) {
      error = "invalid length " + std::to_string(value.size()) + ", expected struct UpdateBodyMetadata with 1 element";
      return false;
    }
    if (value.size() == 1) flag = &value[0];
  } else {
    error = std::string("invalid type: ") + value.type_name() + ", expected struct UpdateBodyMetadata";
    return false;
  }
  if (flag && !flag->is_boolean()) {
    error = std::string("invalid type: ") + flag->type_name() + ", expected a boolean";
    return false;
  }
  force = flag ? flag->get<bool>() : false;
  return true;
}

}  // namespace

// Splits the notes at the first line that consists of three dashes: metadata before it, text after
// it. `{"force_update":true}`, the dashes and "Fixes" give "Fixes" and true. If the first part
// does not read as metadata, the notes come back whole with false, because such a line may also
// occur in ordinary text.
std::pair<std::optional<std::string>, bool> extract_update_body_metadata(const std::optional<std::string>& notes) {
  if (!notes) return {std::nullopt, false};
  static constexpr std::string_view kSeparator = "\n---\n";
  auto at = notes->find(kSeparator);
  if (at == std::string::npos) return {notes, false};
  bool force = false;
  std::string error;
  if (!read_metadata(unicode_space::trim(std::string_view(*notes).substr(0, at)), force, error)) {
    KLOG_DEBUG("Failed to parse update body metadata: {}", error);
    return {notes, false};
  }
  std::string_view rest = unicode_space::trim(std::string_view(*notes).substr(at + kSeparator.size()));
  // Metadata without text gives no body at all, not an empty one, but the flag still counts.
  if (rest.empty()) return {std::nullopt, force};
  return {std::string(rest), force};
}

// ---- dates and versions ----

std::string format_release_date(std::string_view s) {
  // `i` is the reading position, which digits() and expect() move forward; input that does not fit
  // ends here with an exception. "2001-02-03T04:05:06.070Z" becomes "2001-02-03 4:05:06.07
  // +00:00:00": the hour loses its leading zero and the offset gains seconds.
  auto bad = [&]() -> std::string { fail("not an RFC 3339 date-time: " + std::string(s)); };
  std::size_t i = 0;
  // Takes exactly `n` digits, so a month written as "7" is refused. Signs and blanks are refused
  // too.
  auto digits = [&](std::size_t n) {
    if (i + n > s.size()) bad();
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') bad();
      v = v * 10 + (c - '0');
    }
    i += n;
    return v;
  };
  auto expect = [&](std::string_view chars) {
    if (i >= s.size() || chars.find(s[i]) == std::string_view::npos) bad();
    ++i;
  };
  int year = digits(4);
  expect("-");
  int month = digits(2);
  expect("-");
  int day = digits(2);
  expect("Tt ");
  int hour = digits(2);
  expect(":");
  int minute = digits(2);
  expect(":");
  int second = digits(2);
  std::string fraction;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') fraction.push_back(s[i++]);
    if (fraction.empty()) bad();
  }
  // Further digits are cut off, not rounded. Trailing zeros go next, and a missing or all-zero
  // fraction ends up as "0".
  if (fraction.size() > 9) fraction.resize(9);  // nanoseconds
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (fraction.empty()) fraction = "0";
  char sign = '+';
  int off_h = 0, off_m = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else {
    if (i >= s.size() || (s[i] != '+' && s[i] != '-')) bad();
    sign = s[i++];
    off_h = digits(2);
    expect(":");
    off_m = digits(2);
    // An offset of "-00:00" is written with a plus, the same as "Z".
    if (off_h == 0 && off_m == 0) sign = '+';
  }
  if (i != s.size()) bad();
  // February stands at 29 here; the separate leap-year test refuses the 29th where it does not
  // exist, as in 1900, but not in 2000.
  static const int month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month's range has to be tested before the day, since the month indexes the table. A second
  // of 60 is refused.
  if (month < 1 || month > 12 || day < 1 || day > month_days[month - 1] || (month == 2 && day == 29 && !leap) ||
      hour > 23 || minute > 59 || second > 59 || off_h > 23 || off_m > 59)
    bad();
  return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:00", year, month, day, hour, minute, second,
                     fraction, sign, off_h, off_m);
}

namespace {

// `core` holds the three numbers in order of weight, so arrays compare as versions do. `pre` holds
// the dot-separated pre-release identifiers and is empty for a release.
struct Version {
  std::array<std::uint64_t, 3> core{};
  std::vector<std::string> pre;
};

Version parse_version(std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
  // Cut before the search for a dash, because the part after the plus may contain one: "1.0.0+a-b"
  // is not a pre-release.
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  std::string_view pre;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    pre = s.substr(dash + 1);
    s = s.substr(0, dash);
    if (pre.empty()) fail("not a version: " + std::string(text));
  }
  Version v;
  for (int k = 0; k < 3; ++k) {
    auto dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    // The first two numbers need a dot after them and the third must have none; equality of the
    // two tests means that this is broken.
    if ((k < 2) == (dot == std::string_view::npos)) fail("not a version: " + std::string(text));
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v.core[k]);
    // from_chars reports a number too large for 64 bits, and the test on `end` refuses leftovers
    // such as the "x" in "3x".
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) fail("not a version: " + std::string(text));
    s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  }
  while (!pre.empty()) {
    auto dot = pre.find('.');
    std::string_view id = pre.substr(0, dot);
    if (id.empty()) fail("not a version: " + std::string(text));
    v.pre.emplace_back(id);
    pre = dot == std::string_view::npos ? std::string_view() : pre.substr(dot + 1);
    // A dot at the very end would otherwise leave the loop unnoticed, as in "1.0.0-rc.".
    if (dot != std::string_view::npos && pre.empty()) fail("not a version: " + std::string(text));
  }
  return v;
}

bool numeric(const std::string& id) {
  return !id.empty() && id.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

// Gives -1, 0 or 1 by the precedence of Semantic Versioning and throws if either text is not a
// version. In rising order: 1.0.0-alpha, 1.0.0-alpha.1, 1.0.0-beta, 1.0.0.
int compare_versions(std::string_view a, std::string_view b) {
  Version x = parse_version(a), y = parse_version(b);
  if (x.core != y.core) return x.core < y.core ? -1 : 1;
  // A pre-release comes before its release.
  if (x.pre.empty() || y.pre.empty()) return x.pre.empty() == y.pre.empty() ? 0 : (x.pre.empty() ? 1 : -1);
  for (std::size_t k = 0; k < std::min(x.pre.size(), y.pre.size()); ++k) {
    const std::string &p = x.pre[k], &q = y.pre[k];
    if (p == q) continue;
    bool pn = numeric(p), qn = numeric(q);
    if (pn && qn) {
      // Numbers stay text, so their length is not limited: fewer digits means smaller, which puts
      // 9 before 10, and at equal length the order of the text is that of the numbers. This relies
      // on identifiers without leading zeros.
      if (p.size() != q.size()) return p.size() < q.size() ? -1 : 1;
      return p < q ? -1 : 1;
    }
    // A numeric identifier comes before one with other characters, so 1.0.0-2 is older than
    // 1.0.0-rc.
    if (pn != qn) return pn ? -1 : 1;
    return p < q ? -1 : 1;
  }
  if (x.pre.size() == y.pre.size()) return 0;
  return x.pre.size() < y.pre.size() ? -1 : 1;
}

// ---- minisign ----

namespace {

// Strict decoding: the padding must be there, and with no characters to ignore and no end pointer,
// a blank or leftover makes it fail. The input's length is room enough, as four characters give at
// most three bytes.
std::string base64_decode(std::string_view s) {
  global_init();
  std::string out(s.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), s.data(), s.size(), nullptr, &len,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    fail("not base64");
  out.resize(len);
  return out;
}

// Ends lines at LF and drops one CR before it. Empty lines inside the text are kept, but a final
// line break adds none: "a\r\nb\n" gives "a" and "b".
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string line(text.substr(0, nl));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return lines;
}

// The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key. Other input
// gives no value instead of an exception, so that parse_public_key can try the text in its other
// form.
std::optional<PublicKey> key_from_line(std::string_view line) {
  std::string raw;
  try {
    raw = base64_decode(unicode_space::trim(line));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (raw.size() != 42 || raw.compare(0, 2, "Ed") != 0) return std::nullopt;
  PublicKey k;
  std::memcpy(k.id.data(), raw.data() + 2, 8);
  std::memcpy(k.key.data(), raw.data() + 10, 32);
  return k;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
// The blank at the end belongs to the prefix, since the second signature covers just what follows
// it.
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

// Takes either the bare key line or a whole key file encoded in base64 once more. In a file the
// first line that is neither empty nor an untrusted comment has to be the key; later lines are not
// tried.
PublicKey parse_public_key(std::string_view text) {
  std::string_view t = unicode_space::trim(text);
  if (auto k = key_from_line(t)) return *k;
  std::string file;
  try {
    file = base64_decode(t);
  } catch (const std::exception&) {
    fail("not a minisign public key");
  }
  for (const std::string& line : lines_of(file)) {
    if (line.empty() || std::string_view(line).starts_with(kUntrusted)) continue;
    if (auto k = key_from_line(line)) return *k;
    break;
  }
  fail("not a minisign public key");
}

namespace {

// verify_signature on a file already open (at offset 0); `file` names it in messages.
std::string verify_open_file(const PublicKey& key, std::string_view signature, int fd,
                             const fs::path& file) {
  global_init();
  // Either the signature file's text or that text in base64; the first line's prefix tells which.
  std::string text(unicode_space::trim(signature));
  if (!std::string_view(text).starts_with(kUntrusted)) {
    try {
      text = base64_decode(text);
    } catch (const std::exception&) {
      fail("the signature is not a minisign signature");
    }
  }
  std::vector<std::string> lines = lines_of(text);
  if (lines.size() < 4 || !std::string_view(lines[0]).starts_with(kUntrusted) ||
      !std::string_view(lines[2]).starts_with(kTrusted))
    fail("the signature is not a minisign signature");
  std::string sig, global;
  try {
    sig = base64_decode(lines[1]);
    global = base64_decode(lines[3]);
  } catch (const std::exception&) {
    fail("the signature is not a minisign signature");
  }
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature; the offsets used
  // below depend on this test.
  if (sig.size() != 74 || global.size() != crypto_sign_BYTES) fail("the signature is not a minisign signature");
  const std::string algorithm = sig.substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") fail("unsupported signature algorithm");
  // The id just tells which key was used and gives a clearer message; the proof is the signature
  // check further down.
  if (std::memcmp(sig.data() + 2, key.id.data(), 8) != 0) fail("the package was signed with another key");
  const auto* signature_bytes = reinterpret_cast<const unsigned char*>(sig.data() + 10);

  std::string message;
  if (algorithm == "ED") {
    // Prehashed: the signature covers the file's BLAKE2b-512.
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    // Hashing in pieces keeps a large package out of memory. The descriptor stands at the file's
    // end afterwards.
    std::vector<char> buf(64 * 1024);
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("cannot read " + file.string() + ": " + text::os_error(errno));
      if (n == 0) break;
      crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buf.data()),
                                static_cast<unsigned long long>(n));
    }
    message.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash_final(&state, reinterpret_cast<unsigned char*>(message.data()), message.size());
  } else {
    // The other form signs the file's own bytes, and libsodium needs them in one piece, so the
    // whole file is read into memory.
    int err = 0;
    auto all = safe_file::read_all(fd, err);
    if (!all) fail("cannot read " + file.string() + ": " + text::os_error(err));
    message = std::move(*all);
  }
  if (crypto_sign_verify_detached(signature_bytes, reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), key.key.data()) != 0)
    fail("the package's signature does not match");
  // The second signature covers the 64 signature bytes followed by the trusted comment without its
  // prefix. It ties the comment to this package; without it the version or package name that
  // callers read from the comment would prove nothing.
  std::string covered(sig.data() + 10, 64);
  covered += lines[2].substr(kTrusted.size());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global.data()),
                                  reinterpret_cast<const unsigned char*>(covered.data()), covered.size(),
                                  key.key.data()) != 0)
    fail("the signature's trusted comment does not match");
  return lines[2].substr(kTrusted.size());
}

}  // namespace

// Closes the file on return. The installs below call verify_open_file instead, so that they go on
// with the very descriptor whose bytes were checked.
std::string verify_signature(const PublicKey& key, std::string_view signature,
                             const fs::path& file) {
  int err = 0;
  unique_fd fd = safe_file::open_regular(file.c_str(), err);
  if (fd.get() < 0) fail("cannot read " + file.string() + ": " + safe_file::error_text(err));
  return verify_open_file(key, signature, fd.get(), file);
}

// Looks for a "name:value" word among words separated by blanks: in "package:ffmpeg version:1.2.3"
// the name "version" gives "1.2.3". A value may hold colons but no blank, and "version:" gives an
// empty string, which differs from no value.
std::optional<std::string> comment_field(std::string_view comment, std::string_view name) {
  std::optional<std::string> found;
  while (!comment.empty()) {
    auto space = comment.find(' ');
    std::string_view word = comment.substr(0, space);
    comment = space == std::string_view::npos ? std::string_view() : comment.substr(space + 1);
    if (word.size() > name.size() && word.starts_with(name) && word[name.size()] == ':') {
      if (found) return std::nullopt;  // named twice: which one was meant is unclear
      found = std::string(word.substr(name.size() + 1));
    }
  }
  return found;
}

// ---- the updater ----

namespace {

// Guards config_override, which may be set while a command reads it.
std::mutex config_lock;
std::optional<UpdaterConfig> config_override;

// Returns a copy, so a job already under way keeps its settings when the override changes.
UpdaterConfig current_config() {
  std::lock_guard g(config_lock);
  return config_override ? *config_override : default_updater_config();
}

// Percent-encodes the text so that it stays one query value: the plus in "1.0.0+x" becomes %2B and
// is not read as a blank.
std::string escape(const std::string& s) {
  char* e = curl_easy_escape(nullptr, s.c_str(), static_cast<int>(s.size()));
  if (!e) fail("out of memory");
  std::string out = e;
  curl_free(e);
  return out;
}

// A missing key and a null are the same here; a value of another type refuses the feed.
std::optional<std::string> optional_text(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) fail(std::string("invalid type for `") + key + "` in the feed: expected a string");
  return it->get<std::string>();
}

// The kernel lists the arguments each followed by a NUL, so an empty argument is kept as an empty
// string. If the list cannot be read the result is empty, and relaunch() fills in the program's
// name.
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

}  // namespace

UpdaterConfig default_updater_config() {
  UpdaterConfig c;
  const char* feed = std::getenv("KESTRUNE_UPDATE_FEED_URL");
  // The variable counts if it is set, not empty and valid UTF-8; otherwise the built-in address is
  // used. The Updater's constructor checks the address in both cases.
  c.feed_url = feed && *feed && text::valid_utf8(feed) ? feed : KESTRUNE_UPDATE_FEED_URL;
  c.public_key = KESTRUNE_UPDATE_PUBKEY;
  c.current_version = KESTRUNE_VERSION;
  c.target = platform::platform_id();
  return c;
}

// No value brings the defaults back.
void set_updater_config(std::optional<UpdaterConfig> config) {
  std::lock_guard g(config_lock);
  config_override = std::move(config);
}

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
  // Called for its exception alone: an unreadable current version fails here and not later, when a
  // release is compared with it.
  parse_version(config_.current_version);
  executable_ = config_.executable;
  if (executable_.empty()) {
    std::error_code ec;
    // This link leads to the file of the running program; it is read only when the configuration
    // names no file.
    executable_ = fs::read_symlink("/proc/self/exe", ec);
    if (ec) fail("cannot find this program's file: " + text::os_error(ec.value()));
  }
}

// No value means up to date, either by a 204 or because the offered version is not newer. Other
// outcomes are exceptions.
std::optional<Release> Updater::check() const {
  std::string url = config_.feed_url + (config_.feed_url.find('?') == std::string::npos ? "?" : "&") +
                    "target=" + escape(config_.target) + "&current_version=" + escape(config_.current_version);
  Easy easy;
  std::string body;
  curl_easy_setopt(easy.h, CURLOPT_URL, url.c_str());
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
  // Tested before the versions are compared, so an incomplete feed is refused even when it offers
  // nothing new.
  if (!version || !url_text || !signature) fail("the update feed lacks `version`, `url` or `signature`");
  r.version = *version;
  // Comes before the date is read, so a malformed `pub_date` matters for a newer release alone.
  // The version is just the feed's claim here; download_and_install compares the signed one.
  if (compare_versions(r.version, config_.current_version) <= 0) return std::nullopt;
  if (auto date = optional_text(feed, "pub_date")) r.date = format_release_date(*date);
  r.notes = optional_text(feed, "notes");
  r.url = *url_text;
  r.signature = *signature;
  return r;
}

// Downloads, verifies, compares versions, sets the mode, flushes and renames, in that order: the
// program's own name is touched in the last step, after the checks have passed. Any failure
// removes the downloaded file and is thrown on.
void Updater::download_and_install(const Release& release) const {
  const fs::path dir = executable_.parent_path();
  // Beside the program, so the final rename stays on one file system and is atomic.
  const fs::path part = dir / ("." + executable_.filename().string() + ".update-" + std::to_string(::getpid()));
  // The download lands at `part` by a rename (a link planted at the name is replaced, not
  // written through); what is checked, made executable and renamed is then this very file,
  // read through its descriptor.
  int err = 0;
  // Usable at whatever step the failure came, because unlink merely reports an error if the file
  // does not exist.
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
    // Compared as text, so "v1.2.0" and "1.2.0" do not match although they rank the same.
    if (*signed_version != release.version)
      fail("the package is signed as version " + text::clip(*signed_version) + ", not " +
           text::clip(release.version));
    int order = 0;
    try {
      // The install makes this comparison itself and does not rely on the caller having got the
      // release from check().
      order = compare_versions(*signed_version, config_.current_version);
    } catch (const std::exception& e) {
      fail(std::string("the signed version is unusable: ") + e.what());
    }
    if (order <= 0)
      fail("the package is signed as version " + text::clip(*signed_version) + ", not newer than " +
           config_.current_version);
    struct stat st {};
    // The new file takes over the old one's permission bits, or 0755 when those cannot be read.
    // The owner's execute bit is added in either case, as the file is started next.
    mode_t mode = ::stat(executable_.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
    if (::fchmod(fd.get(), mode | S_IXUSR) != 0) fail("cannot make the update executable: " + text::os_error(errno));
    // Must come before the rename: after a power failure the program's name could otherwise lead
    // to a file whose data was not yet written.
    if (::fsync(fd.get()) != 0) fail("cannot flush the update to disk: " + text::os_error(errno));
    // A rename, never a write into the old file: that may be running (and would be busy).
    if (::rename(part.c_str(), executable_.c_str()) != 0)
      fail("cannot replace " + executable_.string() + ": " + text::os_error(errno));
  } catch (...) {
    discard();
    throw;
  }
}

// execv replaces this process and returns only on failure, which throws. The new program gets the
// arguments this one was started with.
void Updater::relaunch() const {
  if (config_.relaunch) {
    config_.relaunch(executable_);
    return;
  }
  std::vector<std::string> args = own_arguments();
  // Makes sure that there is an args[0] to set; it then names the installed file, whatever name
  // this process was started by.
  if (args.empty()) args.push_back(executable_.string());
  args[0] = executable_.string();
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, which must not change from here on. execv finds
  // the end of the list by the null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Our descriptors (the single-instance lock and socket included) are close-on-exec.
  ::execv(executable_.c_str(), argv.data());
  fail("cannot start the installed program: " + text::os_error(errno));
}

namespace {

// The updater for `config`, and the newest release its feed offers (none when up to date).
// Each failure carries the text of its step; `log` also writes the check's failure to the log.
std::pair<std::optional<Updater>, std::optional<Release>> checked_updater(const UpdaterConfig& config, bool log) {
  // An optional, so that the updater can be built inside the try block and still be returned.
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

ordered_json check_app_update_blocking(const UpdaterConfig& config) {
  auto [updater, release] = checked_updater(config, true);
  ordered_json info;
  // Both answers carry the same five keys, with null for what is absent, so a reader need not test
  // which keys exist.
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

void install_and_relaunch_update_blocking(const UpdaterConfig& config) {
  // Asks the feed again instead of using an earlier answer, so the release installed is the one on
  // offer now.
  auto [updater, release] = checked_updater(config, false);
  if (!release) fail("No update available");
  // Done while the jobs still run, so that a failed download or signature does not cost them.
  try {
    updater->download_and_install(*release);
  } catch (const std::exception& e) {
    fail(std::string("Failed to install update: ") + e.what());
  }
  // The exec ends every running job's child, which would leave a half-written file under
  // its final name.
  ffmpeg_runner::end_jobs_for_exit();
  try {
    updater->relaunch();
  } catch (...) {
    // The program was not replaced and this process goes on, so jobs must be allowed again before
    // the error is passed on.
    ffmpeg_runner::resume_jobs();
    throw;
  }
  // Only a stand-in relaunch returns; the program goes on.
  ffmpeg_runner::resume_jobs();
}

boost::asio::awaitable<commands::Value> check_app_update() {
  // The settings are copied when the command starts, and the job then works on its own copy.
  auto job = [config = current_config()] { return check_app_update_blocking(config); };
  co_return co_await runtime::spawn_blocking(job);
}

boost::asio::awaitable<commands::Value> install_and_relaunch_update() {
  auto job = [config = current_config()] { install_and_relaunch_update_blocking(config); };
  co_await runtime::spawn_blocking(job);
  co_return nullptr;
}

}  // namespace kestrune::updates

// ---- the FFmpeg package install ----

namespace kestrune::updates {

namespace {

// The tools are run from bin/ as soon as the folder is in place.
void make_tools_executable(const fs::path& bin) {
  std::error_code ec;
  // symlink_status does not follow links, so a link named bin is left alone. A missing folder is
  // no error here.
  if (!fs::is_directory(fs::symlink_status(bin, ec))) return;
  for (const auto& entry : fs::directory_iterator(bin, ec)) {
    // Skips links as well as folders; chmod follows a link and would change a file outside this
    // folder.
    if (!fs::is_regular_file(entry.symlink_status())) continue;
    if (::chmod(entry.path().c_str(), 0755) != 0)
      fail("Cannot make " + entry.path().string() + " executable: " + text::os_error(errno));
  }
  // Tested after the loop, because an iterator that cannot open the folder equals the end
  // iterator: the loop then does nothing and `ec` holds the reason.
  if (ec) fail("Cannot read " + bin.string() + ": " + text::os_error(ec.value()));
}

}  // namespace

// Verifies the signature, then what it was made for, unpacks into a staging folder, looks for the
// program and at last swaps the folders. Until that swap the tools in use are untouched.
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
  // For "tools.zip" this is "tools.zip.minisig", in the same folder.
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
  // The key is the one that also verifies program updates, so a matching signature does not yet
  // say what was signed. The trusted comment must contain the word "package:ffmpeg".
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
    // With lstat a link at this name does not pass for the program.
    if (::lstat((staging / "bin" / "ffmpeg").c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      refuse("it holds no ffmpeg/bin/ffmpeg");
    make_tools_executable(staging / "bin");
    // An exchange needs both names to exist, so a first install uses a plain rename. After an
    // exchange the staging name holds the old tools, which are removed at the end.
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
    // What `ec` reports here is not looked at, so that the original failure is the one passed on.
    fs::remove_all(staging, ec);
    throw;
  }
  KLOG_INFO("FFmpeg package {} installed at {}", shown, target.string());
  // Now the previous tools (running jobs keep theirs open).
  fs::remove_all(staging, ec);
  // The install is complete by now, so leftovers are worth a warning but no exception. After a
  // first install the staging folder is gone, which remove_all does not count as an error.
  if (ec)
    KLOG_WARN("Cannot remove the previous FFmpeg tools at {}: {}", staging.string(),
              text::os_error(ec.value()));
}

}  // namespace kestrune::updates
