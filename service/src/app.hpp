// The maker's web service: what each area of it needs, and how the areas are put together.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "http.hpp"
#include "store.hpp"

namespace kestrune::service {

// Too many logins that create installations from one address (HTTP 429).
using kestrune::reply_code::kTooManyRequests;

struct Config {
  // Files offered for download below /files/ (package archives, update packages).
  std::filesystem::path files_dir;
  // The address clients reach this service at, for links the service hands out.
  std::string public_url;
  // How long a machine session stays valid without a new login.
  std::chrono::milliseconds session_lifetime = std::chrono::hours(24 * 7);
  // Sessions an installation's later logins replaced that are still kept, newest first, so
  // that the copies holding them learn they were taken over (40901) rather than signing in
  // again. Older ones are deleted.
  unsigned replaced_sessions_kept = 3;
  // Logins that create a new installation, per peer address: a token bucket of this many,
  // refilled by one every `new_installation_interval`.
  unsigned new_installation_burst = 20;
  std::chrono::milliseconds new_installation_interval = std::chrono::minutes(3);
};

// Installations this process has read, by the hash of their credential. An installation, once
// there, keeps its id and its machine, so that a login of one seen before needs no read
// before its write. Bounded: a full part of it starts over.
class KnownInstallations {
 public:
  struct Known {
    std::int64_t id = 0;
    std::string machine_id;
  };
  std::optional<Known> find(const std::string& credential_hash) const;
  void remember(const std::string& credential_hash, Known known);

 private:
  static constexpr std::size_t kParts = 16;
  static constexpr std::size_t kPerPart = 8192;
  struct Part {
    mutable std::mutex mutex;
    std::unordered_map<std::string, Known> known;
  };
  static std::size_t part_of(const std::string& credential_hash);
  std::array<Part, kParts> parts_;
};

struct Context {
  Store& db;
  Router& router;
  const Config& config;
  std::shared_ptr<KnownInstallations> known = std::make_shared<KnownInstallations>();
};

// The reply envelope {code, message, data} as a response.
Response reply(int code, const std::string& message,
               const nlohmann::json& data = nlohmann::json::object(), unsigned status = 200);
Response ok(const nlohmann::json& data = nlohmann::json::object());

// The client headers every /private/ request carries.
struct Client {
  std::string machine_id;
  std::string app_id;
  std::string version;
  std::string platform;
};

// The caller of a /private/ request: its client headers and its machine session.
struct Caller {
  Client client;
  std::int64_t installation_id = 0;
  std::int64_t session_id = 0;
};

// Reads with one statement and goes on with its rows: at once on a store whose reads answer
// at once, else once they are there, on the request's network thread, holding no thread
// meanwhile.
Outcome read_then(Store& db, std::string_view sql, std::vector<Param> params,
                  std::function<Outcome(const Rows&)> then);

// Reads the client headers; a reply to send back when they are missing or unusable.
std::variant<Client, Response> check_client(const Request& request);
// Client headers plus a valid machine session (40902 when missing, unknown or expired;
// 40901 when a later login of the same installation replaced it).
std::variant<Caller, Response> require_session(Context& ctx, const Request& request);

// A statement that reads the caller's session and what the request wants in one round trip:
// its first columns are kSessionColumns, from kSessionTables (and what it joins to them),
// its rows those of the session whose token hash is its first parameter; no row when there
// is no such session. The session's part is read from the first row.
inline constexpr const char* kSessionColumns =
    "s.id, s.installation_id, s.machine_id, s.expires_ms, "
    "CASE WHEN s.login_no = i.logins THEN 0 ELSE 1 END";
inline constexpr std::size_t kSessionColumnCount = 5;
// The condition, on the same tables, that session_refused finds no fault with the session
// of a request from `machine` at the time `now` (SQL expressions).
inline std::string session_valid(std::string_view machine, std::string_view now) {
  return "s.machine_id = " + std::string(machine) + " AND s.expires_ms > " + std::string(now) +
         " AND s.login_no = i.logins";
}
inline constexpr const char* kSessionTables =
    "sessions s JOIN installations i ON i.id = s.installation_id";
// Runs such a statement for the token's hash and answers its rows.
using SessionLookup = std::function<const Rows&(const std::string& token_hash)>;
std::variant<Caller, Response> require_session(const Request& request, const SessionLookup& lookup);

// The reply of a request that writes: `work` runs in the store's next group of writes (perhaps
// more than once, see Store::write), and the response it made is sent once that group has
// committed. It runs after the handler has returned, so it holds copies, not references to
// the handler's locals.
Later commit_then(Store& db, std::function<Response(Tx&)> work);
// The same for a write whose reply is made by `reply` once its group has committed (from what
// the group found, say), on the store's thread that answers rather than the committing one.
Later commit_then(Store& db, std::function<void(Tx&)> work, std::function<Response()> reply);
// The same for a write whose reply is known before it runs: the committing thread, which every
// write waits for, then only talks to the database.
Later commit_then(Store& db, std::function<void(Tx&)> work, Response reply);

// The JSON object body of a request, or a reply to send back.
std::variant<nlohmann::json, Response> json_body(const Request& request);

// A caller with a valid machine session and the JSON object body of its request.
struct Authorized {
  Caller caller;
  nlohmann::json body;  // {} for a GET, which carries no body
};
// require_session, then json_body (not for a GET); the first refusal to send back.
std::variant<Authorized, Response> authorize(Context& ctx, const Request& request);
// The same with the session read by `lookup`.
std::variant<Authorized, Response> authorize(const Request& request, const SessionLookup& lookup);

// What a request asks to be let in with: its client headers and the hash of its session
// token; or the refusal when it lacks either.
struct SessionAsked {
  Client client;
  std::string token_hash;
};
std::variant<SessionAsked, Response> session_asked(const Request& request);
// The caller, from the rows a session statement read for `asked` (see kSessionColumns).
std::variant<Caller, Response> session_found(const SessionAsked& asked, const Rows& found);
// Only the refusal, at the time `now`: none when the session is good. session_valid says the
// same in SQL.
std::optional<Response> session_refused(const SessionAsked& asked, const Rows& found,
                                        std::int64_t now);
// The caller and the request's JSON body (none for a GET) from such rows.
std::variant<Authorized, Response> authorized_by(const Request& request, const SessionAsked& asked,
                                                 const Rows& found);
// authorize() without waiting: reads the session with `sql` (a session statement; its
// parameters the token hash, then `more`, kSessionColumns only when empty) and goes on with
// the caller and the rows as read_then does.
Outcome with_session(Context& ctx, const Request& request,
                     std::function<Outcome(const Authorized&, const Rows&)> then,
                     std::string_view sql = {}, std::vector<Param> more = {});

// Random bytes from the system's cryptographic source, as lowercase hex.
std::string random_hex(std::size_t bytes);
// A keyed-free hash for storing secrets: BLAKE2b-256, lowercase hex.
std::string secret_hash(std::string_view secret);

// Each area creates its tables and registers its routes.
void install_sessions(Context& ctx);
void install_support(Context& ctx);
void install_reports(Context& ctx);
void install_front_api(Context& ctx);

// A staff answer to a ticket (status "replied"); false when there is no such ticket.
bool reply_as_staff(Store& db, const std::string& ticket_id, const std::string& text);

// A ticket as staff see it in a list.
struct StaffTicket {
  std::string id;
  std::int64_t installation_id = 0;
  std::int64_t number = 0;  // shown to the customer as "#" and the number; counted per installation
  std::string status;
  std::string subject;
  std::string updated_at;
};
// Every ticket, newest first, when `which` is empty; else the tickets it names: the one of
// that id, or those numbered so ("#3" or "3"; one per installation that has a ticket 3).
std::vector<StaffTicket> staff_tickets(Store& db, const std::string& which = "");

// Removes expired sessions and spent login budgets, at most `limit` rows of each.
void sweep_sessions(Store& db, std::int64_t now, int limit = 100);
// The same inside a write transaction of `engine`.
void sweep_sessions(Tx& tx, Engine engine, std::int64_t now, int limit);

// Brings a database written by an earlier version to the current tables (around the areas'
// own table creation).
void upgrade_before_install(Store& db);
void upgrade_after_install(Store& db);

// Every area, in order.
void install_all(Context& ctx);

}  // namespace kestrune::service
