// Machine sessions: an installation signs in with its credential and gets a session token
// that every later /private/ request carries. A new login replaces the installation's
// earlier session, so a second running copy learns it was taken over (40901).
#include <atomic>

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

// Takes one unit of the peer's budget for new installations; false when it is spent. The
// bucket is a single "next free" time per address (the generic cell rate algorithm): the
// request fits while that time lies at most burst - 1 intervals ahead. One conditional
// UPDATE decides, so processes sharing the database draw from the same budget.
bool take_new_installation_budget(Tx& tx, const Config& config, const std::string& peer,
                                  std::int64_t now) {
  const std::int64_t interval = config.new_installation_interval.count();
  const std::int64_t slack =
      static_cast<std::int64_t>(std::max(1u, config.new_installation_burst) - 1) * interval;
  tx.run("INSERT INTO login_budget (peer, next_ms) VALUES (?, 0) ON CONFLICT (peer) DO NOTHING",
         {peer});
  Rows taken = tx.query(
      "UPDATE login_budget SET next_ms = (CASE WHEN next_ms < ? THEN ? ELSE next_ms END) + ? "
      "WHERE peer = ? AND next_ms <= ? RETURNING next_ms",
      {now, now, interval, peer, now + slack});
  return !taken.empty();
}

// Seconds until the peer's budget has room again (at least 1).
std::int64_t retry_after_seconds(Tx& tx, const Config& config, const std::string& peer,
                                 std::int64_t now) {
  const std::int64_t interval = config.new_installation_interval.count();
  const std::int64_t slack =
      static_cast<std::int64_t>(std::max(1u, config.new_installation_burst) - 1) * interval;
  Rows r = tx.query("SELECT next_ms FROM login_budget WHERE peer = ?", {peer});
  const std::int64_t wait_ms = r.empty() ? 0 : r.integer(0, 0) - slack - now;
  return std::max<std::int64_t>(1, (wait_ms + 999) / 1000);
}

Response too_many_new_installations(std::int64_t retry_after) {
  Response r = reply(kTooManyRequests,
                     "Too many new installations from this address. Please try again later.",
                     json::object(), 429);
  r.headers.emplace_back("Retry-After", std::to_string(retry_after));
  return r;
}

Outcome login(Context& ctx, const Request& request) {
  auto client = check_client(request);
  if (auto* r = std::get_if<Response>(&client)) return *r;
  const Client c = std::get<Client>(client);
  auto credential = request.header("x-installation-token");
  if (!credential || !is_hex64(*credential))
    return Response::json(
        {{"code", kCredentialRejected}, {"error", "Missing or malformed installation credential"}});
  // Stored only as a hash; hex case does not make a different credential.
  const std::string hash = secret_hash(lower_ascii(*credential));
  const std::string token = random_hex(32);
  // Hashed here, not on the committing thread that every write waits for.
  const std::string token_hash = secret_hash(token);
  const std::int64_t now = now_ms();
  const Config& config = ctx.config;
  const std::string peer = request.peer;

  const Engine engine = ctx.db.engine();
  static const char* const find_sql =
      "SELECT id, machine_id FROM installations WHERE credential_hash = ?";
  // Now and then a login also clears a little of what has run out, in its transaction, so
  // that the tables stay the size of what is live. Once in a while is enough: logins that
  // commit together would otherwise each sweep the same empty end of the expiry index, the
  // larger part of a group's work.
  constexpr std::int64_t kSweepEveryMs = 50;
  static std::atomic<std::int64_t> last_sweep{0};
  std::int64_t swept = last_sweep.load(std::memory_order_relaxed);
  const bool sweep = now - swept >= kSweepEveryMs && last_sweep.compare_exchange_strong(swept, now);
  Store& db = ctx.db;
  // An installation, once there, stays with its machine: found before the write, it need
  // not be looked up again inside it, and the write waits for no answer of the database.
  return read_then(db, find_sql, {hash}, [=, &db, &config](const Rows& known) -> Outcome {
    return commit_then(db, [=, &config](Tx& tx) -> Response {
      if (sweep) sweep_sessions(tx, engine, now, 100);
      auto find = [&] { return tx.query(find_sql, {hash}); };
      Rows found = known.empty() ? find() : known;
      if (found.empty()) {
        if (!take_new_installation_budget(tx, config, peer, now))
          return too_many_new_installations(retry_after_seconds(tx, config, peer, now));
        // Another process may have created it meanwhile: then that row is the one.
        tx.run(
            "INSERT INTO installations (credential_hash, machine_id, created_ms, last_login_ms, "
            "tickets_opened) "
            "VALUES (?, ?, ?, ?, 0) ON CONFLICT (credential_hash) DO NOTHING",
            {hash, c.machine_id, now, now});
        found = find();
      }
      if (found.text(0, 1) != c.machine_id)
        return reply(kCredentialRejected,
                     "This installation credential belongs to another machine");
      const std::int64_t installation = found.integer(0, 0);
      // Each login numbers itself on the installation's row, which also makes logins of one
      // installation in several processes take turns: the session of the highest number is
      // the current one, every other is replaced. Sessions take turns in a ring of slots,
      // one for the current and one for each replaced session kept, so the login overwrites
      // the oldest instead of deleting it: two writes, nothing left behind to sweep.
      tx.run("UPDATE installations SET logins = logins + 1, last_login_ms = ? WHERE id = ?",
             {now, installation});
      tx.run(
          "INSERT INTO sessions (installation_id, slot, login_no, token_hash, machine_id, app_id, "
          "client_version, platform, created_ms, expires_ms) "
          "SELECT id, logins % ?, logins, ?, ?, ?, ?, ?, ?, ? FROM installations WHERE id = ? "
          "ON CONFLICT (installation_id, slot) DO UPDATE SET login_no = excluded.login_no, "
          "token_hash = excluded.token_hash, machine_id = excluded.machine_id, app_id = "
          "excluded.app_id, client_version = excluded.client_version, platform = "
          "excluded.platform, "
          "created_ms = excluded.created_ms, expires_ms = excluded.expires_ms",
          {static_cast<std::int64_t>(config.replaced_sessions_kept) + 1, token_hash, c.machine_id,
           c.app_id, c.version, c.platform, now, now + config.session_lifetime.count(),
           installation});
      return ok({{"machine_session", token}});
    });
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
  // Stored with the session: bytes the store cannot keep whole are refused here, alike on
  // every engine.
  for (const std::string* v : {&c.machine_id, &c.app_id, &c.version, &c.platform})
    if (!storable_text(*v)) return reply(kBadClient, "Client headers must be UTF-8 text");
  return c;
}

namespace {

const std::string kSessionSql = std::string("SELECT ") + kSessionColumns + " FROM " +
                                kSessionTables + " WHERE s.token_hash = ?";

}  // namespace

std::variant<SessionAsked, Response> session_asked(const Request& request) {
  auto client = check_client(request);
  if (auto* r = std::get_if<Response>(&client)) return *r;
  auto token = request.header("x-machine-session");
  if (!token || token->empty()) return reply(kSessionRejected, "Please sign in again");
  return SessionAsked{std::move(std::get<Client>(client)), secret_hash(*token)};
}

std::variant<Caller, Response> session_found(const SessionAsked& asked, const Rows& found) {
  // A token of another machine or past its time is no session at all, replaced or not.
  if (found.empty() || found.text(0, 2) != asked.client.machine_id ||
      found.integer(0, 3) <= now_ms())
    return reply(kSessionRejected, "Please sign in again");
  if (found.integer(0, 4) != 0)
    return reply(kSessionReplaced, "This account is now used by another copy of the application");
  Caller caller;
  caller.client = asked.client;
  caller.session_id = found.integer(0, 0);
  caller.installation_id = found.integer(0, 1);
  return caller;
}

std::variant<Caller, Response> require_session(const Request& request,
                                               const SessionLookup& lookup) {
  auto asked = session_asked(request);
  if (auto* r = std::get_if<Response>(&asked)) return *r;
  const SessionAsked& a = std::get<SessionAsked>(asked);
  return session_found(a, lookup(a.token_hash));
}

std::variant<Caller, Response> require_session(Context& ctx, const Request& request) {
  Rows found;
  return require_session(request, [&](const std::string& hash) -> const Rows& {
    found = ctx.db.read_one(kSessionSql, {hash});
    return found;
  });
}

namespace {

// The caller with the request's JSON body (none for a GET).
std::variant<Authorized, Response> with_body(const Request& request, Caller caller) {
  json body = json::object();
  if (request.method != "GET") {
    auto b = json_body(request);
    if (auto* refused = std::get_if<Response>(&b)) return *refused;
    body = std::move(std::get<json>(b));
  }
  return Authorized{std::move(caller), std::move(body)};
}

}  // namespace

std::variant<Authorized, Response> authorize(Context& ctx, const Request& request) {
  Rows found;
  return authorize(request, [&](const std::string& hash) -> const Rows& {
    found = ctx.db.read_one(kSessionSql, {hash});
    return found;
  });
}

std::variant<Authorized, Response> authorize(const Request& request, const SessionLookup& lookup) {
  auto caller = require_session(request, lookup);
  if (auto* refused = std::get_if<Response>(&caller)) return *refused;
  return with_body(request, std::move(std::get<Caller>(caller)));
}

std::variant<Authorized, Response> authorized_by(const Request& request, const SessionAsked& asked,
                                                 const Rows& found) {
  auto caller = session_found(asked, found);
  if (auto* refused = std::get_if<Response>(&caller)) return *refused;
  return with_body(request, std::move(std::get<Caller>(caller)));
}

Outcome with_session(Context& ctx, const Request& request,
                     std::function<Outcome(const Authorized&, const Rows&)> then,
                     std::string_view sql, std::vector<Param> more) {
  auto asked = session_asked(request);
  if (auto* refused = std::get_if<Response>(&asked)) return *refused;
  std::vector<Param> params;
  params.reserve(1 + more.size());
  params.emplace_back(std::get<SessionAsked>(asked).token_hash);
  for (Param& p : more) params.push_back(std::move(p));
  return read_then(ctx.db, sql.empty() ? std::string_view(kSessionSql) : sql, std::move(params),
                   [&request, asked = std::move(std::get<SessionAsked>(asked)),
                    then = std::move(then)](const Rows& rows) -> Outcome {
                     auto in = authorized_by(request, asked, rows);
                     if (auto* refused = std::get_if<Response>(&in)) return *refused;
                     return then(std::get<Authorized>(in), rows);
                   });
}

void sweep_sessions(Tx& tx, Engine engine, std::int64_t now, int limit) {
  // On PostgreSQL rows another transaction holds are left for a later sweep: a sweep that
  // waited for them would hold its own locks meanwhile, in no order the logins share.
  const bool skip_locked = engine == Engine::postgresql;
  // "= ANY (ARRAY (…))" looks each row up by its key; "IN (…)" would join the whole table
  // against the few rows found. The oldest expiry first, on the index, which stops at the
  // first live session instead of walking every one.
  static const std::string sessions_pg =
      "DELETE FROM sessions WHERE id = ANY (ARRAY (SELECT id FROM sessions WHERE expires_ms <= ? "
      "ORDER BY expires_ms LIMIT ? FOR UPDATE SKIP LOCKED))";
  static const std::string budget_pg =
      "DELETE FROM login_budget WHERE peer = ANY (ARRAY (SELECT peer FROM login_budget WHERE "
      "next_ms <= ? LIMIT ? FOR UPDATE SKIP LOCKED))";
  tx.run(skip_locked ? sessions_pg
                     : "DELETE FROM sessions WHERE id IN (SELECT id FROM sessions WHERE expires_ms "
                       "<= ? LIMIT ?)",
         {now, limit});
  // A budget whose next free time has passed is as good as none.
  tx.run(skip_locked ? budget_pg
                     : "DELETE FROM login_budget WHERE peer IN (SELECT peer FROM login_budget "
                       "WHERE next_ms <= ? LIMIT ?)",
         {now, limit});
}

void sweep_sessions(Store& db, std::int64_t now, int limit) {
  const Engine engine = db.engine();
  db.write([&](Tx& tx) { sweep_sessions(tx, engine, now, limit); });
}

void install_sessions(Context& ctx) {
  ctx.db.create_schema(R"(
    CREATE TABLE IF NOT EXISTS installations (
      id AUTO_ID,
      credential_hash TEXT NOT NULL UNIQUE,
      machine_id TEXT NOT NULL,
      created_ms BIGINT NOT NULL,
      last_login_ms BIGINT NOT NULL,
      tickets_opened BIGINT NOT NULL,
      logins BIGINT NOT NULL DEFAULT 0);
    CREATE TABLE IF NOT EXISTS sessions (
      id AUTO_ID,
      installation_id BIGINT NOT NULL REFERENCES installations(id),
      slot BIGINT,
      login_no BIGINT NOT NULL,
      token_hash TEXT NOT NULL UNIQUE,
      machine_id TEXT NOT NULL,
      app_id TEXT NOT NULL,
      client_version TEXT NOT NULL,
      platform TEXT NOT NULL,
      created_ms BIGINT NOT NULL,
      expires_ms BIGINT NOT NULL);
    CREATE UNIQUE INDEX IF NOT EXISTS sessions_by_slot ON sessions(installation_id, slot);
    CREATE INDEX IF NOT EXISTS sessions_by_expiry ON sessions(expires_ms);
    CREATE TABLE IF NOT EXISTS login_budget (
      peer TEXT PRIMARY KEY,
      next_ms BIGINT NOT NULL);
  )");
  ctx.router.add("POST", "/private/login", [&ctx](const Request& r) { return login(ctx, r); },
                 {.runs_inline = true});
}

}  // namespace kestrune::service
