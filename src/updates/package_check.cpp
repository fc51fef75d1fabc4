// The FFmpeg package check against the service's package list.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "init_log.hpp"
#include "platform/platform.hpp"
#include "reply_codes.hpp"
#include "runtime.hpp"
#include "updates/internal.hpp"

namespace kestrune::updates {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// A header value must not be able to add header lines of its own.
void check_header_value(const char* name, const std::string& value) {
  // Read as unsigned char, the bytes of UTF-8 text are 0x80 or more and pass; as a signed char
  // they would be negative and fall below 0x20.
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7f)
      fail(std::string("the value of ") + name + " holds a control character");
}

std::int64_t epoch_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The result refers into the object passed in, so it must not outlive that object.
const json& field(const json& object, const char* key, const char* where) {
  auto it = object.find(key);
  if (it == object.end()) fail(std::string("missing field `") + key + "` in " + where);
  return *it;
}

std::string string_field(const json& object, const char* key, const char* where) {
  const json& v = field(object, key, where);
  if (!v.is_string())
    fail(std::string("invalid type for `") + key + "` in " + where + ": expected a string");
  return v.get<std::string>();
}

}  // namespace

// Builds a new object holding just the checked fields, in a fixed order, so other keys in the
// reply are dropped. The shape is checked before the code's value: a reply with an error code but
// no proper `data` is reported as a parse failure.
ordered_json read_check_libs_reply(const std::string& body) {
  ordered_json out;
  std::int64_t code = 0;
  try {
    json reply = json::parse(body);
    if (!reply.is_object()) fail("expected a JSON object");
    const json& c = field(reply, "code", "the reply");
    if (!c.is_number_integer()) fail("invalid type for `code`: expected an integer");
    // The parser stores non-negative integers as unsigned, so each kind is compared in its own
    // type. Read as signed, 18446744073709551615 would become -1 and pass the range test.
    if (c.is_number_unsigned()
            ? c.get<std::uint64_t>() > INT32_MAX
            : (c.get<std::int64_t>() > INT32_MAX || c.get<std::int64_t>() < INT32_MIN))
      fail("`code` is out of range for a 32-bit integer");
    code = c.get<std::int64_t>();
    const json& data = field(reply, "data", "the reply");
    if (!data.is_object()) fail("invalid type for `data`: expected an object");
    ordered_json d;
    d["platform"] = string_field(data, "platform", "data");
    const json& libs = field(data, "libs", "data");
    if (!libs.is_array()) fail("invalid type for `libs`: expected an array");
    // Set before the loop so that an empty list still comes out as an array.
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
  // Outside the try block, so that this message does not get the "Failed to parse response"
  // prefix.
  if (code != reply_code::kOk) fail("Invalid response code: " + std::to_string(code));
  return out;
}

// Holds its thread for the whole request. The message prefix tells callers which stage failed:
// creating the client, fetching, the HTTP status or reading the reply.
ordered_json check_libs_update_blocking() {
  global_init();
  const std::string platform = platform::platform_id();
  const std::string app = request_util::app_name();
  const std::string version = KESTRUNE_VERSION;
  const std::string& machine = request_util::machine_id();  // throws its stored text
  const std::string url = request_util::server_url() +
                          "/front-api/check_libs_v2?beta=0&time=" + std::to_string(epoch_ms());
  KLOG_INFO("Checking libraries update from: {} (platform: {})", url, platform);

  std::unique_ptr<Easy> easy;
  try {
    easy = std::make_unique<Easy>();
  } catch (const std::exception& e) {
    fail(std::string("Failed to create HTTP client: ") + e.what());
  }
  try {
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
  // Records whether the final reply's headers arrived in full, which decides below how a failed
  // transfer is reported.
  struct Seen {
    CURL* h;
    bool headers_done = false;
    static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self) {
      auto* s = static_cast<Seen*>(self);
      std::string_view line(data, size * n);
      // With redirects followed, several replies can pass through here, each opening with a status
      // line. The flag starts over with each, so it describes the latest one.
      if (line.starts_with("HTTP/")) s->headers_done = false;
      if (reply_headers_done(s->h, line)) s->headers_done = true;
      // Any other count would make libcurl abort the transfer.
      return size * n;
    }
  } seen{easy->h};
  curl_easy_setopt(easy->h, CURLOPT_HEADERFUNCTION, &Seen::on_header);
  curl_easy_setopt(easy->h, CURLOPT_HEADERDATA, &seen);
  curl_easy_setopt(easy->h, CURLOPT_URL, url.c_str());
  // libcurl keeps this pointer and does not copy the list, so it is set after the last header is
  // added, and the list must live until the transfer ends.
  curl_easy_setopt(easy->h, CURLOPT_HTTPHEADER, easy->headers);
  // The limit covers the whole transfer, redirects and body included.
  curl_easy_setopt(easy->h, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(easy->h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy->h, CURLOPT_FOLLOWLOCATION, 1L);
  // The first request may use plain http, but a redirect is followed only to https.
  curl_easy_setopt(easy->h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy->h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy->h, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(easy->h);
  // Once the headers are in, a failure waits until the status has been looked at. A 500 whose body
  // breaks off is reported as a server error; a 200 cut off by the time limit, or by the size
  // limit in collect, as a parse failure.
  if (rc != CURLE_OK && !seen.headers_done)
    fail("Failed to fetch update info: " + easy->describe(rc));
  long status = 0;
  curl_easy_getinfo(easy->h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) fail("Server returned error: " + status_text(status));
  // The reply came but its body did not arrive whole.
  if (rc != CURLE_OK) fail("Failed to parse response: " + easy->describe(rc));
  return read_check_libs_reply(body);
}

// The request can take up to ten seconds, so it goes through spawn_blocking and the coroutine
// awaits the result instead of making the call itself.
boost::asio::awaitable<commands::Value> check_libs_update() {
  auto job = [] { return check_libs_update_blocking(); };
  co_return co_await runtime::spawn_blocking(job);
}

}  // namespace kestrune::updates
