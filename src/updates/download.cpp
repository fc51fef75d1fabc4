// Downloads to a file with progress events: the transfer, its stall and size limits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string>

#include "init_log.hpp"
#include "runtime.hpp"
#include "safe_file.hpp"
#include "text.hpp"
#include "updates/internal.hpp"

namespace kestrune::updates {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

bool is_loopback_host(std::string host) {
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  // 127.0.0.0/8 written as four decimal parts.
  int parts = 0;
  std::size_t i = 0;
  unsigned first = 0;
  while (i <= host.size()) {
    std::size_t dot = host.find('.', i);
    std::string_view part =
        std::string_view(host).substr(i, dot == std::string::npos ? std::string::npos : dot - i);
    unsigned v = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || v > 255)
      return false;
    if (parts == 0) first = v;
    ++parts;
    if (dot == std::string::npos) break;
    i = dot + 1;
  }
  return parts == 4 && first == 127;
}

// ---- the transfer ----

constexpr long kDownloadBuffer = 512 * 1024;

// A new file beside `path` for the download, made with O_EXCL so that nothing already there
// (a user's file, a link) is opened, emptied or removed; the name is returned in `made`.
int create_beside(const std::string& path, std::string& made) {
  static std::atomic<unsigned> counter{0};
  const fs::path p(path);
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path tmp = p.parent_path() / ("." + p.filename().string() + ".download-" +
                                      std::to_string(::getpid()) + "-" + std::to_string(counter++));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      made = tmp.string();
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

struct Transfer {
  Transfer(const std::string& u, const std::string& p, const commands::Emit& e, Easy& h,
           const DownloadOptions& o)
      : url(text::clip(u)), path(text::clip(p)), target(p), emit(e), easy(h), options(o) {}
  // The arguments as error texts show them (a huge one cut short).
  const std::string url;
  const std::string path;
  const std::string& target;
  const commands::Emit& emit;
  Easy& easy;
  const DownloadOptions& options;
  // The file being written beside the target; renamed over it only when complete.
  std::string part;

  Progress progress;
  bool started = false;
  bool headers_done = false;
  Clock::time_point headers_at = Clock::now();
  Clock::time_point start;
  Clock::time_point last_event;
  int fd = -1;
  // Why the transfer was stopped from a callback, when it was.
  std::optional<std::string> stopped;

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
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0 && errno != EINTR) fail("Failed to write " + path + ": " + text::os_error(errno));
    if (::rename(part.c_str(), target.c_str()) != 0)
      fail("Failed to create " + path + ": " + text::os_error(errno));
    part.clear();
  }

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
    if (status < 200 || status > 299) {
      stopped = "Server returned " + status_text(status) + " for " + url;
      return false;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(easy.h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    progress.filesize = length > 0 ? static_cast<std::uint64_t>(length) : 0;
    if (options.max_bytes && progress.filesize > options.max_bytes) {
      stopped = too_large();
      return false;
    }
    // What is fetched here is run afterwards. The target is never opened: the download goes
    // to a new file beside it, renamed over it when complete, so a link planted at the name
    // is replaced rather than written through, and what was there stays until then. Only
    // a file (or a link) is replaced; a FIFO, a device or a folder there is refused.
    struct stat st {};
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

  bool chunk(const char* data, std::size_t size) {
    if (!started && !begin()) return false;
    if (!fd_ok()) return false;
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
    if (options.max_bytes && progress.transfered > options.max_bytes) {
      stopped = too_large();
      return false;
    }
    if (progress.filesize != 0) {
      unsigned __int128 part = std::min(progress.transfered, progress.filesize);
      progress.percentage =
          static_cast<double>(static_cast<std::uint64_t>(part * 100 / progress.filesize));
    }
    auto now = Clock::now();
    double elapsed = std::chrono::duration<double>(now - start).count();
    if (elapsed > 0) progress.transfer_rate = static_cast<double>(progress.transfered) / elapsed;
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

  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    return t->chunk(data, size * n) ? size * n : 0;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self) {
    // The blank line ends a header block; the last block is the one whose body follows.
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) t->headers_done = false;
    if (line == "\r\n" || line == "\n") t->headers_at = Clock::now();
    if (reply_headers_done(t->easy.h, line)) t->headers_done = true;
    return size * n;
  }
};

}  // namespace

ordered_json Progress::to_json() const {
  ordered_json j;
  j["filesize"] = filesize;
  j["transfered"] = transfered;
  j["transfer_rate"] = transfer_rate;
  j["percentage"] = percentage;
  return j;
}

void check_download_url(const std::string& url) {
  global_init();
  CURLU* u = curl_url();
  if (!u) fail("out of memory");
  std::unique_ptr<CURLU, void (*)(CURLU*)> guard(u, curl_url_cleanup);
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) fail("malformed URL");
  char* scheme = nullptr;
  char* host = nullptr;
  std::string s, h;
  if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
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

void download_to(const std::string& url, const std::string& path, const commands::Emit& emit,
                 const DownloadOptions& options) {
  global_init();
  try {
    check_download_url(url);
  } catch (const std::exception& e) {
    fail("Failed to request " + text::clip(url) + ": " + e.what());
  }
  Easy easy;
  Transfer t{url, path, emit, easy, options};
  easy.header(
      "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:91.0) Gecko/20100101 Firefox/91.0");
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
  const long stall_rate =
      static_cast<long>(std::max<std::uint64_t>(1, options.stall_bytes / stall_seconds));
  curl_easy_setopt(easy.h, CURLOPT_LOW_SPEED_LIMIT, stall_rate);
  curl_easy_setopt(easy.h, CURLOPT_LOW_SPEED_TIME, stall_seconds);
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
  if (t.stopped) fail(*t.stopped);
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
    if (status < 200 || status > 299)
      fail("Server returned " + status_text(status) + " for " + t.url);
    fail(t.too_large());
  }
  if (rc != CURLE_OK) {
    if (!t.started) {
      // The reply's headers arrived but no body chunk did: the status still decides, and a
      // good one means the body failed.
      if (!t.headers_done) fail("Failed to request " + t.url + ": " + why());
      if (!t.begin()) fail(*t.stopped);
    }
    if (rc != CURLE_PARTIAL_FILE || t.progress.filesize == 0)
      fail("Failed to download " + t.url + ": " + why());
  }
  if (!t.started && !t.begin()) fail(*t.stopped);
  if (t.progress.filesize != 0 && t.progress.transfered != t.progress.filesize)
    fail("Incomplete download of " + t.url + ": " + std::to_string(t.progress.transfered) + " of " +
         std::to_string(t.progress.filesize) + " bytes");
  t.commit();
  t.send(kFinishedEvent);
}

boost::asio::awaitable<commands::Value> download_file(commands::ContextPtr ctx, std::string url,
                                                      std::string path) {
  auto job = [ctx, url, path]() -> std::string {
    try {
      download_to(url, path, ctx ? ctx->emit : commands::Emit{});
      return {};
    } catch (const std::exception& e) {
      // What was at `path` before stays: the download never touched it.
      std::string error = e.what();
      KLOG_ERROR("Download of {} failed: {}", text::clip(url), error);
      return error.empty() ? std::string("download failed") : error;
    }
  };
  std::string error = co_await runtime::spawn_blocking(job);
  if (!error.empty()) throw commands::CommandError(error);
  co_return nullptr;
}

}  // namespace kestrune::updates
