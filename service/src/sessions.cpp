// Machine sessions: an installation signs in with its credential and gets a session token
// that every later /private/ request carries. A new login replaces the installation's
// earlier session, so a second running copy learns it was taken over (40901).
#include "app.hpp"

namespace kestrune::service {

using nlohmann::json;

namespace {

bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

Response login(Context& ctx, const Request& request) {
  auto client = check_client(request);
  if (auto* r = std::get_if<Response>(&client)) return *r;
  const Client& c = std::get<Client>(client);
  auto credential = request.header("x-installation-token");
  if (!credential || !is_hex64(*credential))
    return Response::json({{"code", kCredentialRejected}, {"error", "Missing or malformed installation credential"}});
  // Stored only as a hash; hex case does not make a different credential.
  const std::string hash = secret_hash(lower_ascii(*credential));
  const std::string token = random_hex(32);
  const std::int64_t now = now_ms();

  return ctx.db.transaction([&](Db& db) -> Response {
    std::int64_t installation = 0;
    {
      Stmt find = db.prepare("SELECT id, machine_id FROM installations WHERE credential_hash = ?");
      find.bind(1, hash);
      if (find.step()) {
        if (find.text(1) != c.machine_id)
          return reply(kCredentialRejected, "This installation credential belongs to another machine");
        installation = find.integer(0);
      }
    }
    if (installation == 0) {
      db.prepare("INSERT INTO installations (credential_hash, machine_id, created_ms) VALUES (?, ?, ?)")
          .bind(1, hash)
          .bind(2, c.machine_id)
          .bind(3, now)
          .run();
      installation = db.last_insert_id();
    }
    db.prepare("UPDATE sessions SET replaced = 1 WHERE installation_id = ? AND replaced = 0").bind(1, installation).run();
    db.prepare(
          "INSERT INTO sessions (installation_id, token_hash, machine_id, app_id, client_version, platform, "
          "created_ms, expires_ms, replaced) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0)")
        .bind(1, installation)
        .bind(2, secret_hash(token))
        .bind(3, c.machine_id)
        .bind(4, c.app_id)
        .bind(5, c.version)
        .bind(6, c.platform)
        .bind(7, now)
        .bind(8, now + ctx.config.session_lifetime.count())
        .run();
    return ok({{"machine_session", token}});
  });
}

}  // namespace

std::variant<Client, Response> check_client(const Request& request) {
  auto protocol = request.header("x-client-protocol");
  if (!protocol || *protocol != "2") return reply(kBadClient, "Unsupported client protocol");
  Client c;
  auto need = [&](const char* name, std::string& into) {
    auto v = request.header(name);
    if (!v) return false;
    into = *v;
    return true;
  };
  if (!need("x-machine-id", c.machine_id) || c.machine_id.empty() || !need("x-app-id", c.app_id) ||
      !need("x-client-version", c.version) || !need("x-platform", c.platform))
    return reply(kBadClient, "Missing client headers");
  return c;
}

std::variant<Caller, Response> require_session(Context& ctx, const Request& request) {
  auto client = check_client(request);
  if (auto* r = std::get_if<Response>(&client)) return *r;
  auto token = request.header("x-machine-session");
  if (!token || token->empty()) return reply(kSessionRejected, "Please sign in again");
  const std::string hash = secret_hash(*token);
  return ctx.db.transaction([&](Db& db) -> std::variant<Caller, Response> {
    Stmt find = db.prepare("SELECT id, installation_id, machine_id, expires_ms, replaced FROM sessions WHERE token_hash = ?");
    find.bind(1, hash);
    if (!find.step()) return reply(kSessionRejected, "Please sign in again");
    if (find.integer(4) != 0)
      return reply(kSessionReplaced, "This account is now used by another copy of the application");
    if (find.text(2) != std::get<Client>(client).machine_id || find.integer(3) <= now_ms())
      return reply(kSessionRejected, "Please sign in again");
    Caller caller;
    caller.client = std::get<Client>(client);
    caller.session_id = find.integer(0);
    caller.installation_id = find.integer(1);
    return caller;
  });
}

std::variant<Authorized, Response> authorize(Context& ctx, const Request& request) {
  auto caller = require_session(ctx, request);
  if (auto* refused = std::get_if<Response>(&caller)) return *refused;
  json body = json::object();
  if (request.method != "GET") {
    auto b = json_body(request);
    if (auto* refused = std::get_if<Response>(&b)) return *refused;
    body = std::move(std::get<json>(b));
  }
  return Authorized{std::move(std::get<Caller>(caller)), std::move(body)};
}

void install_sessions(Context& ctx) {
  ctx.db.exec(R"(
    CREATE TABLE IF NOT EXISTS installations (
      id INTEGER PRIMARY KEY,
      credential_hash TEXT NOT NULL UNIQUE,
      machine_id TEXT NOT NULL,
      created_ms INTEGER NOT NULL);
    CREATE TABLE IF NOT EXISTS sessions (
      id INTEGER PRIMARY KEY,
      installation_id INTEGER NOT NULL REFERENCES installations(id),
      token_hash TEXT NOT NULL UNIQUE,
      machine_id TEXT NOT NULL,
      app_id TEXT NOT NULL,
      client_version TEXT NOT NULL,
      platform TEXT NOT NULL,
      created_ms INTEGER NOT NULL,
      expires_ms INTEGER NOT NULL,
      replaced INTEGER NOT NULL DEFAULT 0);
    CREATE INDEX IF NOT EXISTS sessions_by_installation ON sessions(installation_id, replaced);
  )");
  ctx.router.add("POST", "/private/login", [&ctx](const Request& r) { return login(ctx, r); });
}

}  // namespace kestrune::service
