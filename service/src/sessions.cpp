// Machine sessions: an installation signs in with its credential and gets a session token
// that every later /private/ request carries. A new login replaces the installation's
// earlier session, so a second running copy learns it was taken over (40901).
#include <algorithm>
#include <atomic>
#include <map>
#include <vector>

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

constexpr const char* kSessionColumnsWritten =
    "installation_id, slot, login_no, token_hash, machine_id, app_id, client_version, platform, "
    "created_ms, expires_ms";

// The budget for new installations of the peers that a group of writes draws on. The bucket is
// a single "next free" time per address (the generic cell rate algorithm): a new installation
// fits while that time lies at most burst - 1 intervals ahead. A peer's row is read and locked
// once a group, by its first login that asks; the group's later logins from there are decided
// from what the group has taken meanwhile, and the row is written once, after the last. The
// lock makes processes sharing the database draw from the same budget.
class Budgets : public Tx::Gathered {
 public:
  // Takes one unit of the peer's budget; false when it is spent.
  bool take(Tx& tx, const std::string& peer, std::int64_t now, std::int64_t interval,
            std::int64_t slack) {
    Peer& p = of(tx, peer);
    // Logins of a group come in their queue's order, which is not quite the order of their
    // times: time never goes back for a peer, or one that came in a moment earlier than one
    // already let in would be refused (and told to wait that moment).
    p.latest = std::max(p.latest, now);
    if (p.next_ms > p.latest + slack) return false;
    p.next_ms = std::max(p.next_ms, p.latest) + interval;
    p.taken = true;
    return true;
  }
  // When the peer's next free time is, as the group has left it.
  std::int64_t next_ms(Tx& tx, const std::string& peer) { return of(tx, peer).next_ms; }

  void finish(Tx& tx) override {
    for (const auto& [peer, p] : peers_)
      if (p.taken)
        // An upsert: a sweep of this group may have removed the row it read.
        tx.run(
            "INSERT INTO login_budget (peer, next_ms) VALUES (?, ?) ON CONFLICT (peer) DO UPDATE "
            "SET next_ms = excluded.next_ms",
            {peer, p.next_ms});
    peers_.clear();
  }

 private:
  struct Peer {
    std::int64_t next_ms = 0;
    std::int64_t latest = 0;  // the latest time a login of the group came in with
    bool taken = false;
  };
  Peer& of(Tx& tx, const std::string& peer) {
    auto [at, fresh] = peers_.try_emplace(peer);
    if (fresh) {
      // A no-op update, so that the row is there and locked until the commit.
      Rows r = tx.query(
          "INSERT INTO login_budget (peer, next_ms) VALUES (?, 0) ON CONFLICT (peer) DO UPDATE "
          "SET next_ms = login_budget.next_ms RETURNING next_ms",
          {peer});
      at->second.next_ms = r.integer(0, 0);
    }
    return at->second;
  }
  std::map<std::string, Peer> peers_;
};

// Seconds until a budget whose next free time is `next_ms` has room again (at least 1).
std::int64_t retry_after_seconds(std::int64_t next_ms, std::int64_t slack, std::int64_t now) {
  return std::max<std::int64_t>(1, (next_ms - slack - now + 999) / 1000);
}

Response too_many_new_installations(std::int64_t retry_after) {
  Response r = reply(kTooManyRequests,
                     "Too many new installations from this address. Please try again later.",
                     json::object(), 429);
  r.headers.emplace_back("Retry-After", std::to_string(retry_after));
  return r;
}

// A new session of an installation.
struct NewSession {
  std::int64_t installation = 0;
  std::string token_hash;
  Client client;
  std::int64_t created_ms = 0, expires_ms = 0;
};

// The logins of one group of writes, written after the last of them. Each login numbers itself
// on the installation's row, which also makes logins of one installation in several processes
// take turns: the session of the highest number is the current one, every other is replaced.
// Sessions take turns in a ring of slots, one for the current and one for each replaced
// session kept, so a login overwrites the oldest instead of deleting it. Of an installation's
// logins in one group only the newest that fit in the ring are written: the others' slots
// would be overwritten in the same transaction. Installations go in the order of their ids,
// so that groups committing at once lock them in the same order.
class Logins : public Tx::Gathered {
 public:
  void add(NewSession session, std::int64_t slots) {
    slots_ = slots;
    of_[session.installation].push_back(std::move(session));
  }

  void finish(Tx& tx) override {
    std::vector<Param> params;
    std::size_t rows = 0;
    auto write_sessions = [&] {
      if (rows == 0) return;
      params.emplace_back(slots_);
      tx.run_with(sessions_statement(rows), params);
      params.clear();
      rows = 0;
    };
    for (const auto& [installation, logins] : of_) {
      tx.run("UPDATE installations SET logins = logins + ?, last_login_ms = ? WHERE id = ?",
             {static_cast<std::int64_t>(logins.size()), logins.back().created_ms, installation});
    }
    for (const auto& [installation, logins] : of_) {
      const std::size_t kept = std::min(logins.size(), static_cast<std::size_t>(slots_));
      for (std::size_t k = logins.size() - kept; k < logins.size(); ++k) {
        const NewSession& s = logins[k];
        const auto back = static_cast<std::int64_t>(logins.size() - 1 - k);
        params.insert(params.end(),
                      {s.installation, back, s.token_hash, s.client.machine_id, s.client.app_id,
                       s.client.version, s.client.platform, s.created_ms, s.expires_ms});
        if (++rows == kManyPerStatement) write_sessions();
      }
    }
    write_sessions();
    of_.clear();
  }

 private:
  // The statement that writes `rows` sessions, each numbered `back` logins before its
  // installation's newest: the number of slots is its last parameter.
  static const std::string& sessions_statement(std::size_t rows) {
    return statement_for(rows, [](std::size_t n) {
      const std::string one =
          "(CAST(? AS BIGINT), CAST(? AS BIGINT), ?, ?, ?, ?, ?, CAST(? AS BIGINT), "
          "CAST(? AS BIGINT))";
      return "WITH v (installation_id, back, token_hash, machine_id, app_id, client_version, "
             "platform, created_ms, expires_ms) AS (VALUES " +
             repeated(one, n) + ") INSERT INTO sessions (" + kSessionColumnsWritten +
             ") SELECT v.installation_id, (i.logins - v.back) % CAST(? AS BIGINT), "
             "i.logins - v.back, v.token_hash, v.machine_id, v.app_id, v.client_version, "
             "v.platform, v.created_ms, v.expires_ms FROM v, installations i "
             "WHERE i.id = v.installation_id ORDER BY v.installation_id, v.back DESC "
             "ON CONFLICT (installation_id, slot) DO UPDATE SET login_no = excluded.login_no, "
             "token_hash = excluded.token_hash, machine_id = excluded.machine_id, "
             "app_id = excluded.app_id, client_version = excluded.client_version, "
             "platform = excluded.platform, created_ms = excluded.created_ms, "
             "expires_ms = excluded.expires_ms";
    });
  }

  std::int64_t slots_ = 1;
  std::map<std::int64_t, std::vector<NewSession>> of_;
};

}  // namespace

std::size_t KnownInstallations::part_of(const std::string& credential_hash) {
  return std::hash<std::string>{}(credential_hash) % kParts;
}

std::optional<KnownInstallations::Known> KnownInstallations::find(
    const std::string& credential_hash) const {
  const Part& part = parts_[part_of(credential_hash)];
  std::lock_guard lock(part.mutex);
  auto it = part.known.find(credential_hash);
  if (it == part.known.end()) return std::nullopt;
  return it->second;
}

void KnownInstallations::remember(const std::string& credential_hash, Known known) {
  Part& part = parts_[part_of(credential_hash)];
  std::lock_guard lock(part.mutex);
  if (part.known.size() >= kPerPart) part.known.clear();
  part.known.insert_or_assign(credential_hash, std::move(known));
}

namespace {

Response wrong_machine() {
  return reply(kCredentialRejected, "This installation credential belongs to another machine");
}

Outcome login(Context& ctx, const Request& request) {
  auto client = check_client(request);
  if (auto* r = std::get_if<Response>(&client)) return *r;
  auto credential = request.header("x-installation-token");
  if (!credential || !is_hex64(*credential))
    return Response::json(
        {{"code", kCredentialRejected}, {"error", "Missing or malformed installation credential"}});
  const Config& config = ctx.config;
  const std::int64_t now = now_ms();
  const std::string token = random_hex(32);
  // Hashed here, not on the committing thread that every write waits for. Stored only as
  // hashes; hex case does not make a different credential.
  NewSession session{0, secret_hash(token), std::move(std::get<Client>(client)), now,
                     now + config.session_lifetime.count()};
  const std::string hash = secret_hash(lower_ascii(*credential));
  const std::string peer = request.peer;
  const std::int64_t slots = static_cast<std::int64_t>(config.replaced_sessions_kept) + 1;
  const std::int64_t interval = config.new_installation_interval.count();
  const std::int64_t slack =
      static_cast<std::int64_t>(std::max(1u, config.new_installation_burst) - 1) * interval;

  const Engine engine = ctx.db.engine();
  // Now and then a login also clears a little of what has run out, in its transaction, so
  // that the tables stay the size of what is live. Once in a while is enough: logins that
  // commit together would otherwise each sweep the same empty end of the expiry index.
  constexpr std::int64_t kSweepEveryMs = 50;
  static std::atomic<std::int64_t> last_sweep{0};
  std::int64_t swept = last_sweep.load(std::memory_order_relaxed);
  const bool sweep = now - swept >= kSweepEveryMs && last_sweep.compare_exchange_strong(swept, now);
  Store& db = ctx.db;
  // A login of an installation known from before: its write at once.
  auto login_of = [=, &db](const NewSession& mine) -> Outcome {
    return commit_then(
        db,
        [=](Tx& tx) {
          if (sweep) sweep_sessions(tx, engine, now, 100);
          tx.gathered<Logins>().add(mine, slots);
        },
        ok({{"machine_session", token}}));
  };
  if (auto known = ctx.known->find(hash)) {
    if (known->machine_id != session.client.machine_id) return wrong_machine();
    session.installation = known->id;
    return login_of(session);
  }
  // The installation, and the budget of the peer should it be a new one, before the write.
  // An installation, once there, stays with its machine: found, it need not be looked up
  // again inside the write, which then waits for no answer of the database, and whose reply
  // is known before it runs. A budget already spent when read stays spent until `now` has
  // passed, since every later take only moves its time on: that refusal needs no write.
  static const char* const known_sql =
      "SELECT i.id, i.machine_id, b.next_ms FROM (SELECT ? AS credential, ? AS peer) q "
      "LEFT JOIN installations i ON i.credential_hash = q.credential "
      "LEFT JOIN login_budget b ON b.peer = q.peer";
  return read_then(
      db, known_sql, {hash, peer},
      [=, &db, installations = ctx.known,
       session = std::move(session)](const Rows& known) mutable -> Outcome {
        if (!known.is_null(0, 0)) {
          installations->remember(hash, {known.integer(0, 0), known.text(0, 1)});
          if (known.text(0, 1) != session.client.machine_id) return wrong_machine();
          session.installation = known.integer(0, 0);
          return login_of(session);
        }
        if (!known.is_null(0, 2) && known.integer(0, 2) > now + slack)
          return too_many_new_installations(retry_after_seconds(known.integer(0, 2), slack, now));
        return commit_then(db, [=](Tx& tx) -> Response {
          if (sweep) sweep_sessions(tx, engine, now, 100);
          static const char* const find_sql =
              "SELECT id, machine_id FROM installations WHERE credential_hash = ?";
          // Another process, or an earlier login of this group, may have created it meanwhile.
          Rows found = tx.query(find_sql, {hash});
          if (found.empty()) {
            auto& budgets = tx.gathered<Budgets>();
            if (!budgets.take(tx, peer, now, interval, slack))
              return too_many_new_installations(
                  retry_after_seconds(budgets.next_ms(tx, peer), slack, now));
            found = tx.query(
                "INSERT INTO installations (credential_hash, machine_id, created_ms, "
                "last_login_ms, tickets_opened) VALUES (?, ?, ?, ?, 0) "
                "ON CONFLICT (credential_hash) DO NOTHING RETURNING id, machine_id",
                {hash, session.client.machine_id, now, now});
            if (found.empty()) found = tx.query(find_sql, {hash});
          }
          if (found.text(0, 1) != session.client.machine_id) return wrong_machine();
          NewSession mine = session;
          mine.installation = found.integer(0, 0);
          tx.gathered<Logins>().add(std::move(mine), slots);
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

std::optional<Response> session_refused(const SessionAsked& asked, const Rows& found,
                                        std::int64_t now) {
  // A token of another machine or past its time is no session at all, replaced or not.
  if (found.empty() || found.text(0, 2) != asked.client.machine_id || found.integer(0, 3) <= now)
    return reply(kSessionRejected, "Please sign in again");
  if (found.integer(0, 4) != 0)
    return reply(kSessionReplaced, "This account is now used by another copy of the application");
  return std::nullopt;
}

std::variant<Caller, Response> session_found(const SessionAsked& asked, const Rows& found) {
  if (auto refused = session_refused(asked, found, now_ms())) return std::move(*refused);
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
