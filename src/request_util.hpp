// The client of the maker's web service: what identifies this machine and installation,
// the shared HTTP client, the machine session and the session-aware call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace kestrune::request_util {

using nlohmann::json;

// The API base address: SERVER_URL, or the built-in default when it is unset or not
// UTF-8, without any trailing "/". Read anew at each call.
std::string server_url();
// The application id: APP_NAME verbatim, or "Kestrune" when it is unset or not UTF-8.
std::string app_name();

// The machine id, computed once per process. Every call returns the same text, or throws
// std::runtime_error with the same stored "Failed to get machine id: …" text.
const std::string& machine_id();

// "404 Not Found": the code and its standard reason phrase; "599 <unknown status code>"
// for a code without one.
std::string status_text(long status);

// The application version for the service headers; the first call wins.
void set_app_version(const std::string& version);
// The recorded version, or "unknown".
std::string app_version();

// One finished HTTP exchange as the client saw it.
struct HttpResult {
  long status = 0;
  std::optional<std::string> content_type;
  std::string body;  // raw bytes; empty when reading the body failed
};

// The shared libcurl client: one share handle (connections, DNS) for every API request,
// transfers blocking the calling thread (run them on the blocking pool).
class HttpClient {
 public:
  struct Timeouts {
    std::chrono::milliseconds connect{10'000};
    std::chrono::milliseconds total{30'000};
  };
  // Throws std::runtime_error with curl's description on a transport failure (no
  // connection, timeout before the reply's headers, TLS ...). A failure while the body is
  // read leaves the body empty instead.
  HttpResult perform(const std::string& method, const std::string& url,
                     const std::vector<std::pair<std::string, std::string>>& headers,
                     const std::optional<std::string>& body) const;
  void set_timeouts(Timeouts t);  // tests shorten them
  Timeouts timeouts() const;

  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

 private:
  struct Impl;
  Impl* impl_;
};

// Created at first use, then shared.
HttpClient& http_client();

// Certificate authorities from the file that CURL_CA_BUNDLE (else SSL_CERT_FILE) names, in
// place of the system's, for a libcurl handle: how curl itself is pointed at a private
// authority. Peers are verified either way.
void use_ca_bundle_from_env(void* curl);

// The installation credential from the state store, or a new one stored there. Throws
// RunTimeError("Failed to persist installation credential") when it cannot be stored.
std::string installation_token();

// A copy of the machine session token, or none.
std::optional<std::string> session_token();
void set_session_token(std::optional<std::string> token);

// Set once a reply said another instance took the session over; no login while set.
extern std::atomic<bool> SESSION_REPLACED;

// What every request answers once the session was taken over.
json replaced_response();

// Its implicit moves go through nlohmann::json's, which do not throw.
struct Sent {  // NOLINT(bugprone-exception-escape)
  json reply;
  std::optional<std::string> token;  // the session token the request carried
};

// One request (GET or POST; the body goes with any method but GET). Throws RunTimeError.
boost::asio::awaitable<Sent> send(std::string method, std::string path, json body);
// Logs in; call only with the login lock held. Throws RunTimeError.
boost::asio::awaitable<void> login_locked();
// A session held, or one login (at most one in flight). Throws RunTimeError.
boost::asio::awaitable<void> ensure_session();
// The session-aware call: logs in when needed, handles 40901 and 40902. Throws RunTimeError.
boost::asio::awaitable<json> request(std::string method, std::string path, json body);

// The parts of send that need no network, for tests.
namespace detail {
// The trimmed value, or none when it holds a control character other than tab.
std::optional<std::string> checked_header(std::string_view value);
// The body decoded by the charset of `content_type` (or a byte-order mark), malformed
// sequences replaced.
std::string decode_body(const std::optional<std::string>& content_type, std::string_view bytes);
// The reply's code when it is an integer in the signed 64-bit range.
std::optional<std::int64_t> reply_code(const json& reply);
// Forgets the session and the replaced flag (tests start each case signed out).
void reset_session();
}  // namespace detail

}  // namespace kestrune::request_util
