// The shared libcurl client and the status texts.
#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "request_util.hpp"
#include "text.hpp"
#include "unicode_space.hpp"

namespace kestrune::request_util {
namespace asio = boost::asio;

namespace {

// libcurl's global set-up must happen before any thread exists; static initialisation does.
const struct CurlGlobal {
  // Runs in the constructor of a namespace-scope object, so it is done before main() starts and
  // before perform() can create a handle.
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
} curl_global;

}  // namespace

// ---- the HTTP client ----

struct HttpClient::Impl {
  // DNS and connection caches common to the handles perform() creates. Null when curl_share_init()
  // failed; transfers then still run, each with the caches of its own handle.
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, indexed by the value libcurl hands to the callbacks, so
  // work on the DNS cache does not wait for the connection cache.
  std::mutex locks[CURL_LOCK_DATA_LAST];
  // Guards `timeouts` alone; mutable because the const timeouts() has to lock it.
  mutable std::mutex settings_lock;
  Timeouts timeouts;

  // Called by libcurl around its use of shared data, with the CURLSHOPT_USERDATA pointer as
  // `self`. The access kind is ignored: readers take the mutex exclusively too.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Impl*>(self)->locks[data].unlock();
  }
};

HttpClient::HttpClient() : impl_(new Impl) {
  impl_->share = curl_share_init();
  if (impl_->share) {
    // The callbacks and their pointer are set before a handle uses the share, since libcurl
    // refuses to change the options of a share in use.
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_);
    // perform() makes a new easy handle per call, so only this shared cache lets a later call
    // reuse an open connection.
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
}

HttpClient::~HttpClient() {
  // The share goes first: its cleanup may still call lock() and unlock(), which need the mutexes
  // inside Impl.
  if (impl_->share) curl_share_cleanup(impl_->share);
  delete impl_;
}

void HttpClient::set_timeouts(Timeouts t) {
  std::lock_guard g(impl_->settings_lock);
  impl_->timeouts = t;
}

HttpClient::Timeouts HttpClient::timeouts() const {
  std::lock_guard g(impl_->settings_lock);
  return impl_->timeouts;
}

namespace {

// What one perform() call collects; the two callbacks below reach it through their `user` pointer.
struct Transfer {
  HttpResult result;
  bool headers_done = false;  // the final reply's header block has been read
};

// libcurl calls this once per header line, the status line and the closing blank line included. A
// new status line starts the record over, so the headers of an interim reply such as 100 do not
// mix with those of the final one. The data has no terminating null, hence the explicit length.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->result.content_type.reset();
    t->headers_done = false;
    auto sp = line.find(' ');
    // "HTTP/1.1 404 Not Found" has its first space at 8, so the three characters from 9 give 404.
    // Without a space the status is 0.
    t->result.status =
        sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line == "\r\n" || line == "\n") {
    // A blank line after a 1xx status ends only an interim reply, so the flag stays false until a
    // block with status 200 or above ends.
    if (t->result.status >= 200) t->headers_done = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name = text::ascii_lower(line.substr(0, colon));
    if (name == "content-type") {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      // The line still ends in its line break: "Content-Type: text/html\r\n" must be stored as
      // "text/html".
      while (!v.empty() &&
             (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
        v.remove_suffix(1);
      t->result.content_type = std::string(v);
    }
  }
  // libcurl takes a count other than the one it passed as an error and aborts the transfer.
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<Transfer*>(user)->result.body.append(data, size * n);
  return size * n;
}

}  // namespace

// Runs one transfer and blocks the calling thread until it ends, so coroutines go through the
// blocking pool. An HTTP error status is returned like any other; an exception means that no
// complete final header block was received or the handle could not be made.
HttpResult HttpClient::perform(const std::string& method, const std::string& url,
                               const std::vector<std::pair<std::string, std::string>>& headers,
                               const std::optional<std::string>& body) const {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) throw std::runtime_error("curl_easy_init failed");
  CURL* h = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t;
  // One copy for the whole call: a concurrent set_timeouts() affects later transfers, not this
  // one.
  const Timeouts to = timeouts();

  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) {
    // "Name;" is curl's form of a header sent empty.
    std::string line = name;
    // An empty value gives "X-A;", while "X-A:" would tell libcurl to leave the header out; the
    // value 1 gives "X-A: 1".
    line += value.empty() ? ";" : ": ";
    line += value;
    list = curl_slist_append(list, line.c_str());
  }
  // No "Expect: 100-continue" round trip for larger bodies.
  list = curl_slist_append(list, "Expect:");
  // The handle stores only the pointer to the list, so the guard has to keep it alive until the
  // transfer has ended.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list_guard(list,
                                                                         &curl_slist_free_all);

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which act on the whole process and do not
  // suit transfers on several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  use_ca_bundle_from_env(h);
  if (impl_->share) curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 32L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(to.connect.count()));
  // Covers the whole transfer, connecting included; 0 means no limit to libcurl.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(to.total.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    const std::string& payload = body ? *body : std::string();
    // The size must be set before COPYPOSTFIELDS, which copies at once: without it libcurl would
    // measure with strlen and cut the body at a null byte.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, payload.c_str());
    // The POST fields have already selected POST; this changes only the method word, so a DELETE
    // without a body goes out with an empty one.
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    // The reply arrived but its body did not: an empty body, which then fails to parse.
    if (t.headers_done) {
      t.result.body.clear();
      return std::move(t.result);
    }
    std::string what =
        std::string(curl_easy_strerror(rc)) + " (curl code " + std::to_string(rc) + ")";
    // libcurl fills the buffer only when it has more detail, so the text may end after, say,
    // "Timeout was reached (curl code 28)".
    if (errbuf[0]) what += ": " + std::string(errbuf);
    throw std::runtime_error(what);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.result.status = status;
  return std::move(t.result);
}

// The first variable that is set and not empty wins, so CURL_CA_BUNDLE goes before SSL_CERT_FILE.
// With neither, the handle keeps its default.
void use_ca_bundle_from_env(void* curl) {
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    const char* file = std::getenv(name);
    if (file && *file) {
      curl_easy_setopt(static_cast<CURL*>(curl), CURLOPT_CAINFO, file);
      return;
    }
  }
}

// Built on the first call, once even when threads race for it. Callers share this one client and
// with it the cached connections.
HttpClient& http_client() {
  static HttpClient client;
  return client;
}

// Every registered status code with its reason phrase; one table for all of the client.
std::string status_text(long status) {
  static const std::pair<long, const char*> reasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : reasons)
    if (code == status) return std::to_string(status) + " " + reason;
  // A code outside the table keeps its number: 299 becomes "299 <unknown status code>", where 404
  // gives "404 Not Found".
  return std::to_string(status) + " <unknown status code>";
}

}  // namespace kestrune::request_util
