#include <sodium.h>

#include "app.hpp"

namespace kestrune::service {

using nlohmann::json;

Response reply(int code, const std::string& message, json data, unsigned status) {
  return Response::json(envelope(code, message, std::move(data)), status);
}

Response ok(json data) { return reply(kOk, "ok", std::move(data)); }

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char c : raw) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string secret_hash(std::string_view secret) {
  unsigned char digest[32];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
                     nullptr, 0);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::variant<json, Response> json_body(const Request& request) {
  json body = json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return reply(kBadRequest, "The request body must be a JSON object");
  return body;
}

void install_all(Context& ctx) {
  install_sessions(ctx);
  install_support(ctx);
  install_reports(ctx);
  install_front_api(ctx);
}

}  // namespace kestrune::service
