/*
 * Holds the helpers that request handlers share: reply envelopes, deferred writes and reads, body
 * parsing, random tokens and secret hashes. A deferred write or read is a Later, which touches the
 * store only when it is started and reports through the finish callback it is given. Two of the
 * commit_then overloads wrap their arguments and end in the third, which submits to the store.
 * read_then may skip the Later and answer directly, so its callers must cope with both paths.
 */
#include <sodium.h>

#include <vector>

#include "app.hpp"

namespace kestrune::service {

using nlohmann::json;

Response reply(int code, const std::string& message, const json& data, unsigned status) {
  return Response::envelope(code, message, data, status);
}

Response ok(const json& data) {
  return reply(kOk, "ok", data);
}

// The write and the reply share `made`. If the store runs `work` again, the new response replaces
// the earlier one, so the reply comes from the last run.
Later commit_then(Store& db, std::function<Response(Tx&)> work) {
  auto made = std::make_shared<Response>();
  return commit_then(
      db, [work = std::move(work), made](Tx& tx) { *made = work(tx); },
      [made] { return std::move(*made); });
}

Later commit_then(Store& db, std::function<void(Tx&)> work, std::function<Response()> reply) {
  // Starting moves `work` and `reply` out of the closure, so a Later can be started only once.
  // `db` is held by reference and must outlive it.
  return Later{[&db, work = std::move(work), reply = std::move(reply)](Finish finish) mutable {
    db.submit(std::move(work), [reply = std::move(reply),
                                finish = std::move(finish)](const std::exception_ptr& error) {
      if (error)
        finish(error, Response{});
      else
        finish(nullptr, reply());
    });
  }};
}

Outcome read_then(Store& db, std::string_view sql, std::vector<Param> params,
                  std::function<Outcome(const Rows&)> then) {
  if (db.reads_at_once()) return then(db.read_with(sql, params));
  // `sql` is copied because the caller's view may be gone by the time the Later starts.
  return Later{[&db, sql = std::string(sql), params = std::move(params),
                then = std::move(then)](Finish finish) mutable {
    db.submit_read(sql, std::move(params),
                   [then = std::move(then), finish = std::move(finish)](
                       const std::exception_ptr& error, Rows rows) mutable {
                     if (error) return finish(error, Response{});
                     // The rows are taken up on the request's network thread, not the store's.
                     finish(nullptr, Later{[then = std::move(then),
                                            rows = std::move(rows)](const Finish& next) {
                              Outcome out;
                              // An exception from `then` becomes this step's error, passed on
                              // through `next`.
                              try {
                                out = then(rows);
                              } catch (...) {
                                return next(std::current_exception(), Response{});
                              }
                              // `out` may itself be another Later, which whoever drives the chain
                              // starts in turn.
                              next(nullptr, std::move(out));
                            }});
                   });
  }};
}

Later commit_then(Store& db, std::function<void(Tx&)> work, Response reply) {
  return commit_then(db, std::move(work),
                     std::function<Response()>(
                         // Called once, when the write has committed.
                         [reply = std::move(reply)]() mutable { return std::move(reply); }));
}

namespace {

// Lowercase hex of the bytes.
std::string hex(const unsigned char* bytes, std::size_t size) {
  // Two digits per byte plus room for the NUL that sodium writes: 32 bytes need 65 characters, and
  // 64 remain.
  std::string out(size * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes, size);
  out.pop_back();  // the terminating NUL
  return out;
}

}  // namespace

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  randombytes_buf(raw.data(), raw.size());
  return hex(raw.data(), raw.size());
}

std::string secret_hash(std::string_view secret) {
  unsigned char digest[32];
  // With no key, equal secrets give equal hashes, so a stored hash can be looked up from the
  // secret.
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(secret.data()),
                     secret.size(), nullptr, 0);
  return hex(digest, sizeof digest);
}

namespace {

// True when every key and string of `v` is text the store keeps whole. The JSON reader
// already refuses bytes that are not UTF-8; "\u0000" it turns into a NUL.
bool storable_strings(const json& v) {
  if (v.is_string()) return storable_text(v.get_ref<const std::string&>());
  if (v.is_object()) {
    // Keys are checked as well as values, at any depth; numbers, booleans and null pass.
    for (const auto& [key, value] : v.items())
      if (!storable_text(key) || !storable_strings(value)) return false;
  } else if (v.is_array()) {
    for (const json& item : v)
      if (!storable_strings(item)) return false;
  }
  return true;
}

}  // namespace

std::variant<json, Response> json_body(const Request& request) {
  // The `false` makes malformed JSON come back as a discarded value instead of an exception. Both
  // refusals below go out with HTTP status 200, the default of `reply`; only the envelope's code
  // marks them as errors.
  json body = json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object())
    return reply(kBadRequest, "The request body must be a JSON object");
  if (!storable_strings(body))
    return reply(kBadRequest, "Texts in the request must not contain the NUL character");
  return body;
}

// The front API's handlers keep a reference to `ctx.config`, so the config must outlive the
// router's use.
void install_all(Context& ctx) {
  upgrade_before_install(ctx.db);
  install_sessions(ctx);
  install_support(ctx);
  install_reports(ctx);
  install_front_api(ctx);
  upgrade_after_install(ctx.db);
}

}  // namespace kestrune::service
