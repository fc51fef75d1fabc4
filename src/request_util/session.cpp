// The credential, the machine session and the session-aware call.
#include <cstdint>
#include <mutex>
#include <optional>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "init_log.hpp"
#include "platform/platform.hpp"
#include "reply_codes.hpp"
#include "request_util.hpp"
#include "runtime.hpp"
#include "runtime_err.hpp"
#include "storage.hpp"
#include "text.hpp"
#include "unicode_space.hpp"

namespace kestrune::request_util {
namespace asio = boost::asio;

namespace {

std::mutex session_lock;
// The token of the current machine session, or none before a login and after a rejection. Read and
// write it only under session_lock.
std::optional<std::string> session;

constexpr const char* kLoginPath = "/private/login";

}  // namespace

// Raised by request() when the service reports that the session was replaced, lowered by a
// successful login or reset_session(). While it is up and no token is held, ensure_session()
// refuses to log in.
std::atomic<bool> SESSION_REPLACED{false};

// ---- reply reading ----

namespace detail {

// Trims the value and refuses control characters other than tab, so a line break inside it cannot
// begin another header: " a " gives "a", "a\r\nb" gives none. Bytes from 0x80 up pass.
std::optional<std::string> checked_header(std::string_view value) {
  std::string_view v = unicode_space::trim(value);
  for (unsigned char c : v)
    if ((c <= 0x08) || (c >= 0x0a && c <= 0x1f) || c == 0x7f) return std::nullopt;
  return std::string(v);
}

std::optional<std::int64_t> reply_code(const json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find("code");
  if (it == reply.end()) return std::nullopt;
  // Tested first because is_number_integer() is true for unsigned values as well. One above
  // INT64_MAX would turn negative in the cast, so it counts as no code.
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

void reset_session() {
  set_session_token(std::nullopt);
  SESSION_REPLACED.store(false);
}

}  // namespace detail

// ---- credential and session ----

std::string installation_token() {
  auto stored = storage::get_item("installation_token_v1");
  if (stored) {
    std::string_view v = unicode_space::trim(*stored);
    // A new token must have this form too, or the next call would discard it and replace the
    // installation's credential.
    bool ok = v.size() == 64 &&
              std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isxdigit(c); });
    if (ok) return std::string(v);
    KLOG_WARN("Discarding malformed installation credential from local storage");
  }
  std::string token = text::random_hex(32);
  try {
    // Stored before it is returned: a token that could not be saved would be lost, and the next
    // call would make a different one.
    storage::set_item("installation_token_v1", token);
  } catch (const std::exception& e) {
    KLOG_ERROR("Failed to persist installation credential: {}", e.what());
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

// Has the shape of a service reply, so callers of request() handle it like an answer that came
// over the network.
json replaced_response() {
  return json{{"code", reply_code::kSessionReplaced},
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

// A channel with room for one entry, used as a lock: sending enters and receiving leaves. A
// coroutine that finds it full is suspended and does not block a worker thread.
Gate& login_gate() {
  static Gate gate(runtime::io().get_executor(), 1);
  return gate;
}

}  // namespace

// Makes one call with no login or retry. It throws RunTimeError when no JSON reply is obtained,
// while an HTTP error status with a JSON body is only logged. The parameters are taken by value
// because they must outlive the suspensions.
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
    if (!v) throw RunTimeError::message("Invalid client API header");
    headers.emplace_back(name, std::move(*v));
  };
  add("x-client-protocol", "2");
  add("x-platform", platform::platform_id());
  add("x-machine-id", mid_value);
  add("x-app-id", app_name());
  add("x-client-version", app_version());
  // Kept in the result so that request() can tell whether a rejection concerns the token still in
  // use.
  sent.token = session_token();
  if (sent.token) add("x-machine-session", *sent.token);
  if (path == kLoginPath) add("x-installation-token", installation_token());

  std::optional<std::string> payload;
  if (method != "GET") {
    // With `replace`, invalid UTF-8 in a string becomes U+FFFD; the default handler would throw
    // here.
    payload = body.dump(-1, ' ', false, json::error_handler_t::replace);
    headers.emplace_back("Content-Type", "application/json");
  }
  // The job owns its data because it runs on a pool thread; `path` and `method` are copied, as
  // `path` is still needed for the log lines below.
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
    KLOG_ERROR("Client API response was not JSON for {}: status={}, body={}, error={}", path,
               status_text(result.status), text::debug_quote(text::first_code_points(text, 300)),
               e.what());
    throw RunTimeError::message("Failed to parse client API response");
  }
  if (result.status < 200 || result.status > 299)
    KLOG_WARN("Client API request rejected for {}: status={}, code={}", path,
              status_text(result.status), code_text(sent.reply));
  co_return sent;
}

// Must be called with the login gate held, as ensure_session() does, so that two logins do not
// overlap.
asio::awaitable<void> login_locked() {
  Sent sent = co_await send("POST", kLoginPath, json::object());
  const json& reply = sent.reply;
  auto code = detail::reply_code(reply);
  // An absent code never equals kOk, so a reply that is no object goes to the failure part and
  // find() below runs on an object.
  if (code == reply_code::kOk) {
    const json* token = nullptr;
    if (auto d = reply.find("data"); d != reply.end() && d->is_object())
      if (auto t = d->find("machine_session");
          t != d->end() && t->is_string() && !t->get_ref<const std::string&>().empty())
        token = &*t;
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
  // A key that is present but holds no string yields "Unknown error", so {"message": 5, "error":
  // "x"} does not fall through to "x".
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
  throw RunTimeError::message(code == reply_code::kCredentialRejected
                                  ? "INSTALLATION_CREDENTIAL_REJECTED"
                                  : "Failed to login");
}

// Returns with a token in place or throws. Concurrent callers queue at the gate, and the first one
// in logs in for the others.
asio::awaitable<void> ensure_session() {
  if (session_token()) co_return;
  if (SESSION_REPLACED.load()) throw RunTimeError::message("MACHINE_SESSION_REPLACED");
  Gate& gate = login_gate();
  co_await gate.async_send(boost::system::error_code{}, asio::use_awaitable);
  // Empties the gate on every way out, a failed login included; otherwise the next caller would
  // wait forever.
  struct Release {
    Gate& g;
    ~Release() {
      g.try_receive([](boost::system::error_code) {});
    }
  } release{gate};
  // Asked again because another coroutine may have logged in while this one waited.
  if (session_token()) co_return;
  co_await login_locked();
}

// Logs in if needed, sends, and acts on the two session codes. A rejected session is retried once;
// the second reply is returned whatever its code.
asio::awaitable<json> request(std::string method, std::string path, json body) {
  std::exception_ptr login_error;
  try {
    co_await ensure_session();
  } catch (const RunTimeError&) {
    login_error = std::current_exception();
  }
  if (login_error) {
    if (SESSION_REPLACED.load()) co_return replaced_response();
    std::rethrow_exception(login_error);
  }
  Sent sent = co_await send(method, path, body);
  auto code = detail::reply_code(sent.reply);
  if (code == reply_code::kSessionReplaced) {
    KLOG_WARN("Machine session was replaced by another application instance");
    // The flag goes up before the token is cleared: in the other order, a concurrent
    // ensure_session() could see neither and log in again.
    SESSION_REPLACED.store(true);
    set_session_token(std::nullopt);
    co_return replaced_response();
  }
  if (code == reply_code::kSessionRejected) {
    {
      // Only the request that carried the current token clears it: concurrent rejections of
      // one token lead to one login.
      std::lock_guard g(session_lock);
      // Two calls sent with T1 are both rejected. The first clears T1 and gets T2; the second
      // finds T2, which differs from its T1, and just resends with T2. Comparison and reset share
      // one lock, which is released before the co_await below, where ensure_session() takes it
      // again.
      if (session == sent.token) {
        KLOG_WARN("Session not accepted for {}; logging in again", path);
        session.reset();
      }
    }
    co_await ensure_session();
    Sent again = co_await send(method, path, body);
    co_return again.reply;
  }
  co_return sent.reply;
}

}  // namespace kestrune::request_util
