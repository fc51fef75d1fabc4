/*
 * Sends JSON requests to the server and keeps the machine session they run under. request first
 * makes sure that a session exists, then send builds the headers, hands the blocking curl transfer
 * to runtime::spawn_blocking and decodes and parses the reply. The code inside the reply decides
 * what follows: 40902 leads to a new login if needed and one repeat, and 40901 marks the session
 * as replaced, which stops further logins while that mark stands. Logins pass through a gate with
 * one slot, so requests that start together share one login. The token and the version each have
 * their own mutex.
 */
#include "request_util.hpp"

#include <curl/curl.h>
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "init_log.hpp"
#include "platform/platform.hpp"
#include "runtime.hpp"
#include "runtime_err.hpp"
#include "storage.hpp"
#include "text.hpp"
#include "unicode_space.hpp"

namespace kestrune::request_util {
namespace asio = boost::asio;

namespace {

// libcurl's global set-up must happen before any thread exists; static initialisation does.
const struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
} curl_global;

struct MachineId {
  std::string value;
  std::optional<std::string> error;
};

const MachineId& mid() {
  // Read once, on first use, and kept for the life of the process. The failure is caught and
  // stored as well: an exception leaving this initialiser would make the next call read again,
  // whereas now each call to machine_id reports the same error.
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

// Guards session. request also takes it directly, to compare and clear the token in one step.
std::mutex session_lock;
std::optional<std::string> session;

// send compares its path with this one to decide whether the installation credential goes along.
constexpr const char* kLoginPath = "/private/login";

}  // namespace

// Set when the server answers 40901. While it is set and no token is held, ensure_session refuses
// to log in; a successful login or reset_session clears it.
std::atomic<bool> SESSION_REPLACED{false};

std::string server_url() {
  const char* env = std::getenv("SERVER_URL");
  // A value that is unset or not valid UTF-8 gives way to the built-in address. Trailing slashes
  // are removed because the request paths begin with one.
  std::string url =
      env && text::valid_utf8(env) ? std::string(env) : std::string(KESTRUNE_DEFAULT_SERVER_URL);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string app_name() {
  const char* env = std::getenv("APP_NAME");
  return env && text::valid_utf8(env) ? std::string(env) : std::string("Kestrune");
}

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

// ---- the HTTP client ----

struct HttpClient::Impl {
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, since curl names the kind when it asks for a lock.
  std::mutex locks[CURL_LOCK_DATA_LAST];
  // Mutable so that the const reader timeouts() can lock it.
  mutable std::mutex settings_lock;
  Timeouts timeouts;

  // curl passes back the pointer registered as CURLSHOPT_USERDATA, which is the Impl. The access
  // kind is ignored, so readers exclude each other too.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Impl*>(self)->locks[data].unlock();
  }
};

HttpClient::HttpClient() : impl_(new Impl) {
  impl_->share = curl_share_init();
  // Without a share handle the client still works; each transfer then uses its own connections and
  // name lookups.
  if (impl_->share) {
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_);
    // perform creates a new easy handle for each call, and connections kept in that handle would
    // be closed with it. Sharing them lets a later request reuse an open one.
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
}

HttpClient::~HttpClient() {
  // The share handle goes first, because its lock callbacks use mutexes that live in the Impl. No
  // transfer may still be running.
  if (impl_->share) curl_share_cleanup(impl_->share);
  delete impl_;
}

void HttpClient::set_timeouts(Timeouts t) {
  std::lock_guard g(impl_->settings_lock);
  // perform copies the timeouts when it starts, so a change reaches the next transfer and not the
  // running one.
  impl_->timeouts = t;
}

HttpClient::Timeouts HttpClient::timeouts() const {
  std::lock_guard g(impl_->settings_lock);
  return impl_->timeouts;
}

namespace {

// What the two callbacks below collect during one transfer; perform owns it on its stack.
struct Transfer {
  HttpResult result;
  bool headers_done = false;  // the final reply's header block has been read
};

// curl calls this once for each header line, line ending included, and also for the headers of
// interim replies.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // A status line opens a new header block, so what an earlier block left, such as that of a "100
  // Continue", is dropped.
  if (line.starts_with("HTTP/")) {
    t->result.content_type.reset();
    t->headers_done = false;
    auto sp = line.find(' ');
    // The three characters after the first space are the status: "HTTP/1.1 404 Not Found" gives
    // 404. A line without a space gives 0.
    t->result.status =
        sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line == "\r\n" || line == "\n") {
    // A blank line ends the block. After a 1xx status another block follows, so only 200 and above
    // count as the final reply.
    if (t->result.status >= 200) t->headers_done = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // Header names are compared in lower case, as HTTP ignores their case.
    std::string name = text::ascii_lower(line.substr(0, colon));
    if (name == "content-type") {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() &&
             (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
        v.remove_suffix(1);
      t->result.content_type = std::string(v);
    }
  }
  // curl treats a smaller count than it delivered as a failure and ends the transfer.
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  // The body arrives in pieces of varying size, so each piece is appended.
  static_cast<Transfer*>(user)->result.body.append(data, size * n);
  return size * n;
}

}  // namespace

// Does one blocking request. A transport failure throws, while an HTTP error status is returned
// like any other result. Calls from several threads may overlap: each has its own handle and
// Transfer, and the shared parts are locked.
HttpResult HttpClient::perform(const std::string& method, const std::string& url,
                               const std::vector<std::pair<std::string, std::string>>& headers,
                               const std::optional<std::string>& body) const {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) throw std::runtime_error("curl_easy_init failed");
  CURL* h = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t;
  const Timeouts to = timeouts();

  curl_slist* list = nullptr;
  // curl takes "Name:" as an order to leave the header out. An empty value therefore uses the form
  // "Name;", which sends the header with nothing in it.
  for (const auto& [name, value] : headers)
    list = curl_slist_append(list, (value.empty() ? name + ";" : name + ": " + value).c_str());
  // No "Expect: 100-continue" round trip for larger bodies.
  list = curl_slist_append(list, "Expect:");
  // curl keeps only a pointer to the list, so the list must live until the transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list_guard(list,
                                                                         &curl_slist_free_all);

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Stops libcurl from using signals for its timeouts, which does not work well with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  use_ca_bundle_from_env(h);
  if (impl_->share) curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 32L);
  // libcurl reads a connect timeout of zero as its own default, and a total of zero as no limit.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(to.connect.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(to.total.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (method == "GET") {
    // A body passed along with GET is not sent.
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    const std::string& payload = body ? *body : std::string();
    // The size must be set before COPYPOSTFIELDS, which copies the data at once. Without it curl
    // would measure the text itself and stop at the first NUL.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, payload.c_str());
    // Setting the post fields already selects POST. Another method keeps the body and only changes
    // the verb.
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    // The reply arrived but its body did not: an empty body, which then fails to parse.
    if (t.headers_done) {
      // The partial body is dropped because a cut-off text can still be valid JSON, such as "12"
      // out of "123". The status stays the one on_header read.
      t.result.body.clear();
      return std::move(t.result);
    }
    std::string what =
        std::string(curl_easy_strerror(rc)) + " (curl code " + std::to_string(rc) + ")";
    // The buffer often says more than the general text for the code, but curl may leave it empty.
    if (errbuf[0]) what += ": " + std::string(errbuf);
    throw std::runtime_error(what);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.result.status = status;
  return std::move(t.result);
}

void use_ca_bundle_from_env(void* curl) {
  // The first variable that is set and not empty wins, so CURL_CA_BUNDLE goes before
  // SSL_CERT_FILE. With neither, curl keeps its default.
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    const char* file = std::getenv(name);
    if (file && *file) {
      curl_easy_setopt(static_cast<CURL*>(curl), CURLOPT_CAINFO, file);
      return;
    }
  }
}

HttpClient& http_client() {
  static HttpClient client;
  return client;
}

// ---- reply reading ----

namespace detail {

std::optional<std::string> checked_header(std::string_view value) {
  // Outer white space is trimmed before the test, so a trailing line break does no harm. A control
  // character left inside, other than a tab, refuses the value: a line break there could begin
  // another header.
  std::string_view v = unicode_space::trim(value);
  for (unsigned char c : v)
    if ((c <= 0x08) || (c >= 0x0a && c <= 0x1f) || c == 0x7f) return std::nullopt;
  return std::string(v);
}

// Gives nothing when the reply is not an object, has no "code", or holds something other than an
// integer: 20000 is read, "20000" as a string is not.
std::optional<std::int64_t> reply_code(const json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find("code");
  if (it == reply.end()) return std::nullopt;
  // Tested before the signed case because is_number_integer is true for unsigned values as well,
  // and one above INT64_MAX has no signed form.
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}


namespace {

bool is_tchar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// The charset parameter of a media type, or none when the text is not a media type.
std::optional<std::string> charset_of(std::string_view ct) {
  // Refusing control bytes here also keeps NUL away from is_tchar, where strchr would match it
  // against the end of its list.
  for (unsigned char c : ct)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return std::nullopt;
  // The position shared by both helpers. ows skips blanks, and token returns an empty view without
  // moving when no token character is there.
  std::size_t i = 0;
  auto ows = [&] {
    while (i < ct.size() && (ct[i] == ' ' || ct[i] == '\t')) ++i;
  };
  auto token = [&] {
    std::size_t start = i;
    while (i < ct.size() && is_tchar(ct[i])) ++i;
    return ct.substr(start, i - start);
  };
  ows();
  // "text/html; charset=GBK" gives "GBK", "text/html" gives an empty string, and "html" has no
  // slash and gives nothing.
  if (token().empty() || i >= ct.size() || ct[i] != '/') return std::nullopt;
  ++i;
  if (token().empty()) return std::nullopt;
  std::optional<std::string> charset;
  for (;;) {
    ows();
    if (i >= ct.size()) break;
    if (ct[i] != ';') return std::nullopt;
    ++i;
    ows();
    // A semicolon at the end with no parameter after it is accepted.
    if (i >= ct.size()) break;
    std::string_view name = token();
    if (name.empty() || i >= ct.size() || ct[i] != '=') return std::nullopt;
    ++i;
    std::string value;
    if (i < ct.size() && ct[i] == '"') {
      ++i;
      bool closed = false;
      while (i < ct.size()) {
        char c = ct[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash takes the next character literally, so an escaped quote does not end the
        // value.
        if (c == '\\' && i < ct.size()) c = ct[i++];
        value.push_back(c);
      }
      if (!closed) return std::nullopt;
    } else {
      value = std::string(token());
      if (value.empty()) return std::nullopt;
    }
    // The first charset counts; a repeated one is parsed but ignored.
    if (text::ascii_lower(name) == "charset" && !charset) charset = value;
  }
  // The empty string means a well-formed media type without a charset, as opposed to nothing for a
  // malformed one.
  return charset ? charset : std::optional<std::string>(std::string());
}

// The decoder (an iconv name) for an encoding label of the web's encoding standard; none
// for labels it does not know. Latin-1 and ASCII read as windows-1252, as browsers do.
std::optional<std::string> encoding_for_label(std::string_view label) {
  // The table holds lower-case names without blanks, so " Latin1 " must become "latin1" before the
  // search.
  std::string l = text::ascii_lower(label);
  while (!l.empty() && std::strchr(" \t\n\f\r", l.back())) l.pop_back();
  std::size_t start = 0;
  while (start < l.size() && std::strchr(" \t\n\f\r", l[start])) ++start;
  l = l.substr(start);
  static const std::pair<const char*, const char*> labels[] = {
      {"utf-8", "UTF-8"},
      {"utf8", "UTF-8"},
      {"unicode-1-1-utf-8", "UTF-8"},
      {"unicode11utf8", "UTF-8"},
      {"unicode20utf8", "UTF-8"},
      {"x-unicode20utf8", "UTF-8"},
      {"utf-16le", "UTF-16LE"},
      {"utf-16", "UTF-16LE"},
      {"ucs-2", "UTF-16LE"},
      {"unicode", "UTF-16LE"},
      {"csunicode", "UTF-16LE"},
      {"iso-10646-ucs-2", "UTF-16LE"},
      {"unicodefeff", "UTF-16LE"},
      {"utf-16be", "UTF-16BE"},
      {"unicodefffe", "UTF-16BE"},
      {"us-ascii", "WINDOWS-1252"},
      {"ascii", "WINDOWS-1252"},
      {"iso-8859-1", "WINDOWS-1252"},
      {"iso8859-1", "WINDOWS-1252"},
      {"latin1", "WINDOWS-1252"},
      {"l1", "WINDOWS-1252"},
      {"windows-1252", "WINDOWS-1252"},
      {"cp1252", "WINDOWS-1252"},
      {"x-cp1252", "WINDOWS-1252"},
      {"cp819", "WINDOWS-1252"},
      {"ibm819", "WINDOWS-1252"},
      {"iso_8859-1", "WINDOWS-1252"},
      {"iso-8859-2", "ISO-8859-2"},
      {"latin2", "ISO-8859-2"},
      {"iso-8859-3", "ISO-8859-3"},
      {"iso-8859-4", "ISO-8859-4"},
      {"iso-8859-5", "ISO-8859-5"},
      {"iso-8859-6", "ISO-8859-6"},
      {"iso-8859-7", "ISO-8859-7"},
      {"iso-8859-8", "ISO-8859-8"},
      {"iso-8859-10", "ISO-8859-10"},
      {"iso-8859-13", "ISO-8859-13"},
      {"iso-8859-14", "ISO-8859-14"},
      {"iso-8859-15", "ISO-8859-15"},
      {"latin9", "ISO-8859-15"},
      {"iso-8859-16", "ISO-8859-16"},
      {"windows-1250", "WINDOWS-1250"},
      {"windows-1251", "WINDOWS-1251"},
      {"windows-1253", "WINDOWS-1253"},
      {"windows-1254", "WINDOWS-1254"},
      {"windows-1255", "WINDOWS-1255"},
      {"windows-1256", "WINDOWS-1256"},
      {"windows-1257", "WINDOWS-1257"},
      {"windows-1258", "WINDOWS-1258"},
      {"windows-874", "WINDOWS-874"},
      {"koi8-r", "KOI8-R"},
      {"koi8-u", "KOI8-U"},
      {"ibm866", "IBM866"},
      {"macintosh", "MACINTOSH"},
      {"shift_jis", "SHIFT_JIS"},
      {"sjis", "SHIFT_JIS"},
      {"windows-31j", "CP932"},
      {"euc-jp", "EUC-JP"},
      {"iso-2022-jp", "ISO-2022-JP"},
      {"gbk", "GBK"},
      {"gb2312", "GBK"},
      {"x-gbk", "GBK"},
      {"gb18030", "GB18030"},
      {"big5", "BIG5-HKSCS"},
      {"big5-hkscs", "BIG5-HKSCS"},
      {"euc-kr", "CP949"},
      {"ks_c_5601-1987", "CP949"},
  };
  for (const auto& [name, codec] : labels)
    if (l == name) return std::string(codec);
  return std::nullopt;
}

// Converts to UTF-8 and puts a replacement character wherever the input cannot be read, so bad
// bytes never fail the whole reply. When iconv does not know the codec, the bytes are read as
// UTF-8.
std::string iconv_lossy(const std::string& codec, std::string_view bytes) {
  iconv_t cd = iconv_open("UTF-8", codec.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return text::utf8_lossy(bytes);
  std::string out;
  char buf[4096];
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  while (in_left > 0) {
    char* o = buf;
    size_t o_left = sizeof buf;
    size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
    // Appended before the result is checked, because iconv may have converted a good part before
    // it stopped.
    out.append(buf, o - buf);
    if (rc == static_cast<size_t>(-1)) {
      // The output buffer is full, which is no fault of the input. iconv has moved in and in_left
      // forward, so the next round continues from there.
      if (errno == E2BIG) continue;
      // A malformed or cut-off sequence: one replacement character, then go on.
      out += "\xEF\xBF\xBD";
      // UTF-16 is skipped by two bytes to stay aligned with its units, or by one if a single byte
      // is left at the end. Other codecs advance by one byte.
      size_t skip = codec.starts_with("UTF-16") ? std::min<size_t>(2, in_left) : 1;
      in += skip;
      in_left -= skip;
      // Puts the converter back into its initial state, which matters for codecs with shift
      // sequences such as ISO-2022-JP.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

}  // namespace

// Starts from UTF-8, which a known charset in the content type replaces. A missing, malformed or
// unknown one leaves it in place.
std::string decode_body(const std::optional<std::string>& content_type, std::string_view bytes) {
  std::string codec = "UTF-8";
  if (content_type)
    if (auto cs = charset_of(*content_type); cs && !cs->empty())
      if (auto e = encoding_for_label(*cs)) codec = *e;
  // A byte order mark overrides the charset from the header, and is removed so that it does not
  // end up in the text.
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    codec = "UTF-8";
    bytes.remove_prefix(3);
  } else if (bytes.starts_with("\xFF\xFE")) {
    codec = "UTF-16LE";
    bytes.remove_prefix(2);
  } else if (bytes.starts_with("\xFE\xFF")) {
    codec = "UTF-16BE";
    bytes.remove_prefix(2);
  }
  if (codec == "UTF-8") return text::utf8_lossy(bytes);
  return iconv_lossy(codec, bytes);
}

void reset_session() {
  // With the token and the mark both gone, the next ensure_session logs in again.
  set_session_token(std::nullopt);
  SESSION_REPLACED.store(false);
}

}  // namespace detail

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
  // 404 gives "404 Not Found", and 299, which the table lacks, gives "299 <unknown status code>".
  for (const auto& [code, reason] : reasons)
    if (code == status) return std::to_string(status) + " " + reason;
  return std::to_string(status) + " <unknown status code>";
}

// ---- credential and session ----

std::string installation_token() {
  auto stored = storage::get_item("installation_token_v1");
  if (stored) {
    std::string_view v = unicode_space::trim(*stored);
    bool ok = v.size() == 64 &&
              std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isxdigit(c); });
    if (ok) return std::string(v);
    KLOG_WARN("Discarding malformed installation credential from local storage");
  }
  // The result has to pass the 64-digit test above, or it would be discarded on the next call.
  std::string token = text::random_hex(32);
  try {
    storage::set_item("installation_token_v1", token);
  } catch (const std::exception& e) {
    KLOG_ERROR("Failed to persist installation credential: {}", e.what());
    // A credential that could not be stored is not used: the next call would create a different
    // one, and the server would see two for one machine.
    throw RunTimeError::message("Failed to persist installation credential");
  }
  return token;
}

std::optional<std::string> session_token() {
  std::lock_guard g(session_lock);
  return session;
}

void set_session_token(std::optional<std::string> token) {
  std::lock_guard g(session_lock);
  session = std::move(token);
}

json replaced_response() {
  // Carries the same code as the server's own answer, so a caller handles a locally built reply in
  // the same way.
  return json{{"code", 40901},
              {"message",
               "This machine session is now used by another copy of the application. Restart the "
               "application to sign in again."},
              {"data", json::object()}};
}

// ---- sending ----

namespace {

std::string code_text(const json& reply) {
  auto c = detail::reply_code(reply);
  return std::to_string(c ? *c : -1);
}

using Gate = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// A channel with one slot serves as a lock for coroutines: sending takes the slot, receiving frees
// it. A coroutine that finds it full is suspended and does not block its thread, and the slot can
// stay taken across a co_await.
Gate& login_gate() {
  static Gate gate(runtime::io().get_executor(), 1);
  return gate;
}

}  // namespace

// Makes one round trip without caring whether a session exists. The arguments are taken by value
// because the coroutine may be suspended long after the caller's own are gone. Failures are thrown
// as short fixed messages, with the details going to the log.
asio::awaitable<Sent> send(std::string method, std::string path, json body) {
  std::string mid_value;
  try {
    mid_value = machine_id();
  } catch (const std::exception& e) {
    KLOG_ERROR("{}", e.what());
    throw RunTimeError::message("Failed to get machine id");
  }
  Sent sent;
  std::vector<std::pair<std::string, std::string>> headers;
  auto add = [&](const char* name, std::string_view value) {
    auto v = detail::checked_header(value);
    // One unusable value stops the request before anything is sent.
    if (!v) throw RunTimeError::message("Invalid client API header");
    headers.emplace_back(name, std::move(*v));
  };
  add("x-client-protocol", "2");
  add("x-platform", platform::platform_id());
  add("x-machine-id", mid_value);
  add("x-app-id", app_name());
  add("x-client-version", app_version());
  // The token is recorded with the reply, so request can later tell whether a rejected token is
  // still the current one.
  sent.token = session_token();
  if (sent.token) add("x-machine-session", *sent.token);
  if (path == kLoginPath) add("x-installation-token", installation_token());

  std::optional<std::string> payload;
  if (method != "GET") {
    // Invalid UTF-8 in the body is replaced; by default dump would throw on it.
    payload = body.dump(-1, ' ', false, json::error_handler_t::replace);
    headers.emplace_back("Content-Type", "application/json");
  }
  // The job owns its data, so it does not depend on this coroutine's locals while it runs
  // elsewhere.
  auto job = [method, url = server_url() + path, headers = std::move(headers),
              payload = std::move(payload)] {
    return http_client().perform(method, url, headers, payload);
  };
  HttpResult result;
  bool failed = false;
  try {
    result = co_await runtime::spawn_blocking(job);
  } catch (const std::exception& e) {
    KLOG_ERROR("Client API request failed for {}: {}", path, e.what());
    failed = true;
  }
  if (failed) throw RunTimeError::message("Failed to call client API");

  const std::string text = detail::decode_body(result.content_type, result.body);
  try {
    sent.reply = json::parse(text);
  } catch (const json::exception& e) {
    // The body is cut to 300 code points, which keeps a long error page from filling the log.
    KLOG_ERROR("Client API response was not JSON for {}: status={}, body={}, error={}", path,
               status_text(result.status),
               text::debug_quote(text::first_code_points(text, 300)), e.what());
    throw RunTimeError::message("Failed to parse client API response");
  }
  // A status outside 2xx is only logged. The parsed reply still goes back, and the caller judges
  // it by its code.
  if (result.status < 200 || result.status > 299)
    KLOG_WARN("Client API request rejected for {}: status={}, code={}", path,
              status_text(result.status), code_text(sent.reply));
  co_return sent;
}

// Must run while the caller holds the login gate, as ensure_session does. On success it stores the
// new token, otherwise it throws.
asio::awaitable<void> login_locked() {
  Sent sent = co_await send("POST", kLoginPath, json::object());
  const json& reply = sent.reply;
  auto code = detail::reply_code(reply);
  // reply_code gives a value only for an object, so the find on the reply below is valid.
  if (code == 20000) {
    const json* token = nullptr;
    if (auto d = reply.find("data"); d != reply.end() && d->is_object())
      if (auto t = d->find("machine_session");
          t != d->end() && t->is_string() && !t->get_ref<const std::string&>().empty())
        token = &*t;
    // A success code without a usable token counts as a failure: a missing, non-string or empty
    // machine_session ends here.
    if (!token) {
      KLOG_ERROR("Login response did not include a machine session");
      throw RunTimeError::message("Login response did not include a machine session");
    }
    set_session_token(token->get<std::string>());
    SESSION_REPLACED.store(false);
    KLOG_INFO("Machine session established");
    co_return;
  }
  std::string message = "Unknown error";
  // A field that is present but not a string gives "Unknown error" and still counts as found, so
  // {"message": 5, "error": "x"} does not go on to "error".
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    if (!reply.is_object()) return std::nullopt;
    auto it = reply.find(key);
    if (it == reply.end()) return std::nullopt;
    return it->is_string() ? it->get<std::string>() : std::string("Unknown error");
  };
  if (auto m = text_of("message"))
    message = *m;
  else if (auto e = text_of("error"))
    message = *e;
  KLOG_ERROR("Login failed: code={}, message={}", code ? *code : -1, message);
  // Code 40903 gets a text of its own so that callers can tell a refused credential from other
  // failures. A reply without a code never equals it.
  throw RunTimeError::message(code == 40903 ? "INSTALLATION_CREDENTIAL_REJECTED"
                                            : "Failed to login");
}

asio::awaitable<void> ensure_session() {
  // The usual case: with a token at hand the gate is not touched.
  if (session_token()) co_return;
  if (SESSION_REPLACED.load()) throw RunTimeError::message("MACHINE_SESSION_REPLACED");
  Gate& gate = login_gate();
  co_await gate.async_send(boost::system::error_code{}, asio::use_awaitable);
  // Frees the slot on every way out, also when the login throws. Otherwise the next login would
  // wait without end.
  struct Release {
    Gate& g;
    ~Release() {
      g.try_receive([](boost::system::error_code) {});
    }
  } release{gate};
  // Checked again because another coroutine may have logged in while this one waited at the gate.
  if (session_token()) co_return;
  co_await login_locked();
}

// Returns the server's reply whatever its code, apart from the session codes handled here. The
// arguments are copied into the first send because a repeat may need them again.
asio::awaitable<json> request(std::string method, std::string path, json body) {
  std::exception_ptr login_error;
  try {
    co_await ensure_session();
  } catch (const RunTimeError&) {
    login_error = std::current_exception();
  }
  if (login_error) {
    // When the session was replaced, the caller gets an ordinary reply with code 40901; any other
    // login failure is thrown on.
    if (SESSION_REPLACED.load()) co_return replaced_response();
    std::rethrow_exception(login_error);
  }
  Sent sent = co_await send(method, path, body);
  auto code = detail::reply_code(sent.reply);
  if (code == 40901) {
    KLOG_WARN("Machine session was replaced by another application instance");
    // The mark is set before the token is cleared. ensure_session looks at the token first, so in
    // the opposite order a concurrent call could find neither and log in again.
    SESSION_REPLACED.store(true);
    set_session_token(std::nullopt);
    co_return replaced_response();
  }
  if (code == 40902) {
    {
      // Only the request that carried the current token clears it: concurrent rejections of
      // one token lead to one login.
      std::lock_guard g(session_lock);
      // Suppose two requests carried token A and both were rejected. The first clears A and logs
      // in as B; the second finds B, leaves it alone, and ensure_session returns at once.
      if (session == sent.token) {
        KLOG_WARN("Session not accepted for {}; logging in again", path);
        session.reset();
      }
    }
    co_await ensure_session();
    // The request is repeated only once and its reply is returned as it comes, so a server that
    // keeps answering 40902 cannot cause a loop.
    Sent again = co_await send(method, path, body);
    co_return again.reply;
  }
  co_return sent.reply;
}

}  // namespace kestrune::request_util
