// Support tickets: each installation opens tickets, writes to them and closes them; staff
// answers arrive through reply_as_staff. A caller only ever sees its own installation's
// tickets, and another installation's ticket id answers "not found" like an unknown one.
#include <algorithm>
#include <ctime>

#include "app.hpp"

namespace kestrune::service {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxSubject = 200;
constexpr std::size_t kMaxMessage = 20'000;
constexpr std::size_t kMaxTail = 64 * 1024;
constexpr std::size_t kMaxEmail = 320;

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// "2026-12-16T07:50:00.123Z"
std::string iso_time(std::int64_t ms) {
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03dZ", static_cast<int>(ms % 1000));
  return std::string(buf, n) + frac;
}

// A string field of the body: none when absent, a reply when it has another type.
std::variant<std::string, Response> string_field(const json& body, const char* key, bool required) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) {
    if (required) return reply(kBadRequest, std::string("Missing field ") + key);
    return std::string();
  }
  if (!it->is_string())
    return reply(kBadRequest, std::string("Field ") + key + " must be a string");
  return it->get<std::string>();
}

// The columns of a ticket that ticket_json reads, in its order.
const std::string kTicketColumns = "id, status, ticket_no, subject, created_ms, updated_ms";

// The ticket of row `i`, its columns from `first` on.
json ticket_json(const Rows& rows, std::size_t i, std::size_t first = 0) {
  return {{"id", rows.text(i, first)},
          {"status", rows.text(i, first + 1)},
          {"ticket_no", rows.integer(i, first + 2)},
          {"subject", rows.text(i, first + 3)},
          {"created_at", iso_time(rows.integer(i, first + 4))},
          {"updated_at", iso_time(rows.integer(i, first + 5))}};
}

Response ticket_not_found() {
  return reply(kNotFound, "Ticket not found", json::object(), 404);
}

// The ticket's installation, or 0 when there is no such ticket.
std::int64_t ticket_owner(Tx& tx, const std::string& id) {
  Rows r = tx.query("SELECT installation_id FROM support_tickets WHERE id = ?", {id});
  return r.empty() ? 0 : r.integer(0, 0);
}

void add_message(Tx& tx, const std::string& ticket, const std::string& role,
                 const std::string& content, std::int64_t now) {
  tx.run("INSERT INTO support_messages (ticket_id, role, content, created_ms) VALUES (?, ?, ?, ?)",
         {ticket, role, content, now});
}

void set_status(Tx& tx, const std::string& ticket, const std::string& status, std::int64_t now) {
  tx.run("UPDATE support_tickets SET status = ?, updated_ms = ? WHERE id = ?",
         {status, now, ticket});
}

Outcome summary(Context& ctx, const Request& r) {
  // A row a status with its count, the session's columns first; one row with no status
  // when there is no ticket.
  static const std::string sql =
      std::string("SELECT ") + kSessionColumns + ", t.status, COUNT(t.status) FROM " +
      kSessionTables +
      " LEFT JOIN support_tickets t ON t.installation_id = s.installation_id WHERE s.token_hash = "
      "? GROUP BY s.id, s.installation_id, s.machine_id, s.expires_ms, s.login_no, i.logins, "
      "t.status";
  return with_session(
      ctx, r,
      [](const Authorized&, const Rows& counts) -> Outcome {
        constexpr std::size_t status = kSessionColumnCount;
        json by_status = {{"open", 0}, {"pending", 0}, {"replied", 0}, {"closed", 0}};
        std::int64_t total = 0;
        for (std::size_t i = 0; i < counts.size(); ++i) {
          if (counts.is_null(i, status)) continue;
          by_status[counts.text(i, status)] = counts.integer(i, status + 1);
          total += counts.integer(i, status + 1);
        }
        return ok({{"byStatus", std::move(by_status)}, {"total", total}});
      },
      sql);
}

Outcome tickets(Context& ctx, const Request& r) {
  auto number = [&](const char* name, long fallback) {
    auto v = r.param(name);
    if (!v || v->empty() || v->size() > 9 || !std::all_of(v->begin(), v->end(), ::isdigit))
      return fallback;
    return std::atol(v->c_str());
  };
  const long page = std::max(1L, number("page", 1));
  const long limit = std::clamp(number("limit", 20), 1L, 100L);
  // The session, the page and the total in one statement, so one snapshot and one round
  // trip: a row a ticket, or one without a ticket when there is none at all. A page past
  // the end has no row; then the session and the total come alone. The page is read in the
  // order of an index and the total counted on it: a window over all the installation's
  // tickets would copy and sort them all for every page.
  static const std::string count_sql =
      "(SELECT COUNT(*) FROM support_tickets c WHERE c.installation_id = s.installation_id)";
  static const std::string list_sql =
      std::string("SELECT ") + kSessionColumns +
      ", t.id, t.status, t.ticket_no, t.subject, t.created_ms, t.updated_ms, " + count_sql +
      " FROM " + kSessionTables +
      " LEFT JOIN support_tickets t ON t.installation_id = s.installation_id WHERE s.token_hash = "
      "? ORDER BY t.updated_ms DESC, t.ticket_no DESC LIMIT ? OFFSET ?";
  static const std::string total_sql = std::string("SELECT ") + kSessionColumns + ", " + count_sql +
                                       " FROM " + kSessionTables + " WHERE s.token_hash = ?";
  auto asked = session_asked(r);
  if (auto* refused = std::get_if<Response>(&asked)) return *refused;
  const std::string hash = std::get<SessionAsked>(asked).token_hash;
  // The page, once the rows are read: `rows` are those of total_sql when `past_the_end`.
  auto page_of = [&r, asked = std::get<SessionAsked>(asked), page, limit](
                     const Rows& rows, bool past_the_end) -> Outcome {
    auto in = authorized_by(r, asked, rows);
    if (auto* refused = std::get_if<Response>(&in)) return *refused;
    constexpr std::size_t first = kSessionColumnCount;
    const std::int64_t total = rows.integer(0, past_the_end ? first : first + 6);
    json items = json::array();
    if (!past_the_end)
      for (std::size_t i = 0; i < rows.size(); ++i)
        if (!rows.is_null(i, first)) items.push_back(ticket_json(rows, i, first));
    return ok({{"items", std::move(items)}, {"page", page}, {"limit", limit}, {"total", total}});
  };
  return read_then(
      ctx.db, list_sql,
      {hash, static_cast<std::int64_t>(limit), static_cast<std::int64_t>((page - 1) * limit)},
      [&ctx, hash, page_of](const Rows& rows) -> Outcome {
        if (!rows.empty()) return page_of(rows, false);
        return read_then(ctx.db, total_sql, {hash},
                         [page_of](const Rows& total) { return page_of(total, true); });
      });
}

Outcome detail(Context& ctx, const Request& r) {
  auto c = authorize(ctx, r);
  if (auto* refused = std::get_if<Response>(&c)) return *refused;
  const auto installation = std::get<Authorized>(c).caller.installation_id;
  const std::string id = r.param("ticketId").value_or("");
  if (!storable_text(id)) return reply(kBadRequest, "ticketId must be UTF-8 text");
  static const std::string ticket_sql =
      "SELECT " + kTicketColumns + " FROM support_tickets WHERE id = ? AND installation_id = ?";
  return ctx.db.read([&](Tx& tx) -> Response {
    Rows t = tx.query(ticket_sql, {id, installation});
    if (t.empty()) return ticket_not_found();
    Rows m = tx.query(
        "SELECT id, role, content, created_ms FROM support_messages WHERE ticket_id = ? ORDER BY "
        "id",
        {id});
    json messages = json::array();
    // Numbered within the ticket: the row id counts every customer's messages.
    for (std::size_t i = 0; i < m.size(); ++i)
      messages.push_back({{"id", static_cast<std::int64_t>(i + 1)},
                          {"role", m.text(i, 1)},
                          {"content", m.text(i, 2)},
                          {"created_at", iso_time(m.integer(i, 3))}});
    return ok({{"ticket", ticket_json(t, 0)}, {"messages", std::move(messages)}});
  });
}

Outcome create_ticket(Context& ctx, const Request& r) {
  auto c = authorize(ctx, r);
  if (auto* refused = std::get_if<Response>(&c)) return *refused;
  const Authorized& in = std::get<Authorized>(c);
  struct Fields {
    std::string subject, message, category, client_app, client_version, contact_email, language,
        message_tail, os;
  } f;
  // Read in this order, so the first bad field is the one refused.
  const struct {
    const char* key;
    std::string Fields::*into;
    bool required;
  } keys[] = {
      {"subject", &Fields::subject, true},
      {"message", &Fields::message, true},
      {"category", &Fields::category, false},
      {"clientApp", &Fields::client_app, false},
      {"clientVersion", &Fields::client_version, false},
      {"contactEmail", &Fields::contact_email, false},
      {"language", &Fields::language, false},
      {"messageTail", &Fields::message_tail, false},
      {"os", &Fields::os, false},
  };
  for (const auto& k : keys) {
    auto v = string_field(in.body, k.key, k.required);
    if (auto* refused = std::get_if<Response>(&v)) return *refused;
    f.*k.into = std::move(std::get<std::string>(v));
  }
  const std::string subject = trim(f.subject);
  const std::string message = trim(f.message);
  if (subject.empty() || message.empty())
    return reply(kBadRequest, "Subject and message are required");
  if (subject.size() > kMaxSubject) return reply(kBadRequest, "The subject is too long");
  if (message.size() > kMaxMessage) return reply(kBadRequest, "The message is too long");
  if (f.contact_email.size() > kMaxEmail)
    return reply(kBadRequest, "The contact e-mail is too long");
  // An over-long log excerpt is cut to its end rather than refusing the ticket.
  std::string tail = f.message_tail;
  if (tail.size() > kMaxTail) tail.erase(0, tail.size() - kMaxTail);

  const std::string id = random_hex(12);
  const std::int64_t now = now_ms();
  const std::int64_t installation = in.caller.installation_id;
  return commit_then(ctx.db, [=, f = std::move(f)](Tx& tx) {
    // Numbered per installation, so a number tells nothing about other customers' tickets.
    // The UPDATE holds the installation's row until commit: concurrent tickets of one
    // installation, in any process, get consecutive numbers.
    Rows counter = tx.query(
        "UPDATE installations SET tickets_opened = tickets_opened + 1 WHERE id = ? RETURNING "
        "tickets_opened",
        {installation});
    const std::int64_t ticket_no = counter.integer(0, 0);
    tx.run(
        "INSERT INTO support_tickets (id, installation_id, ticket_no, status, subject, category, "
        "client_app, "
        "client_version, contact_email, language, os, message_tail, created_ms, updated_ms) "
        "VALUES (?, ?, ?, 'open', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {id, installation, ticket_no, subject,
         f.category.empty() ? std::string("other") : f.category, f.client_app, f.client_version,
         trim(f.contact_email), f.language, f.os, tail, now, now});
    add_message(tx, id, "customer", message, now);
    return ok({{"ticketId", id}, {"ticket_no", ticket_no}});
  });
}

// The ticket id a write names; or the refusal.
std::variant<std::string, Response> named_ticket(const Authorized& in) {
  auto v = string_field(in.body, "ticketId", true);
  if (auto* refused = std::get_if<Response>(&v)) return *refused;
  return trim(std::get<std::string>(v));
}

Outcome append_message(Context& ctx, const Request& r) {
  auto c = authorize(ctx, r);
  if (auto* refused = std::get_if<Response>(&c)) return *refused;
  const Authorized& in = std::get<Authorized>(c);
  auto m = string_field(in.body, "message", true);
  if (auto* refused = std::get_if<Response>(&m)) return *refused;
  const std::string message = trim(std::get<std::string>(m));
  if (message.empty()) return reply(kBadRequest, "Message is required");
  if (message.size() > kMaxMessage) return reply(kBadRequest, "The message is too long");
  auto t = named_ticket(in);
  if (auto* refused = std::get_if<Response>(&t)) return *refused;
  return commit_then(ctx.db, [id = std::get<std::string>(t),
                              installation = in.caller.installation_id, message](Tx& tx) {
    if (ticket_owner(tx, id) != installation) return ticket_not_found();
    const std::int64_t now = now_ms();
    add_message(tx, id, "customer", message, now);
    // A new word from the customer puts the ticket back in the queue of support.
    set_status(tx, id, "pending", now);
    return ok({{"ticketId", id}});
  });
}

Outcome update_status(Context& ctx, const Request& r) {
  auto c = authorize(ctx, r);
  if (auto* refused = std::get_if<Response>(&c)) return *refused;
  const Authorized& in = std::get<Authorized>(c);
  auto s = string_field(in.body, "status", true);
  if (auto* refused = std::get_if<Response>(&s)) return *refused;
  // Customers may only close; the other statuses follow from who wrote last.
  if (std::get<std::string>(s) != "closed")
    return reply(kBadRequest, "Only the status closed can be set");
  auto t = named_ticket(in);
  if (auto* refused = std::get_if<Response>(&t)) return *refused;
  return commit_then(
      ctx.db, [id = std::get<std::string>(t), installation = in.caller.installation_id](Tx& tx) {
        if (ticket_owner(tx, id) != installation) return ticket_not_found();
        const std::int64_t now = now_ms();
        set_status(tx, id, "closed", now);
        add_message(tx, id, "system", "Closed by the customer", now);
        return ok({{"ticketId", id}, {"status", "closed"}});
      });
}

}  // namespace

bool reply_as_staff(Store& db, const std::string& ticket_id, const std::string& text) {
  return db.write([&](Tx& tx) {
    if (ticket_owner(tx, ticket_id) == 0) return false;
    const std::int64_t now = now_ms();
    add_message(tx, ticket_id, "staff", text, now);
    set_status(tx, ticket_id, "replied", now);
    return true;
  });
}

std::vector<StaffTicket> staff_tickets(Store& db, const std::string& which) {
  static const std::string all_sql =
      "SELECT id, installation_id, ticket_no, status, subject, updated_ms FROM support_tickets "
      "ORDER BY updated_ms DESC, installation_id, ticket_no DESC";
  static const std::string by_sql =
      "SELECT id, installation_id, ticket_no, status, subject, updated_ms FROM support_tickets "
      "WHERE id = ? OR ticket_no = ? ORDER BY updated_ms DESC, installation_id, ticket_no DESC";
  Rows rows;
  if (which.empty()) {
    rows = db.read_one(all_sql);
  } else {
    // "#12" or "12" as the support screen shows it; anything else can only be an id.
    std::string_view number = which;
    if (number.starts_with('#')) number.remove_prefix(1);
    const bool digits =
        !number.empty() && number.size() <= 18 &&
        std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!storable_text(which)) return {};
    rows =
        db.read_one(by_sql, {which, digits ? std::stoll(std::string(number)) : std::int64_t{-1}});
  }
  std::vector<StaffTicket> out;
  for (std::size_t i = 0; i < rows.size(); ++i)
    out.push_back({rows.text(i, 0), rows.integer(i, 1), rows.integer(i, 2), rows.text(i, 3),
                   rows.text(i, 4), iso_time(rows.integer(i, 5))});
  // An id that is also some ticket's number names only the ticket of that id.
  auto exact =
      std::find_if(out.begin(), out.end(), [&](const StaffTicket& t) { return t.id == which; });
  if (exact != out.end()) return {*exact};
  return out;
}

void install_support(Context& ctx) {
  ctx.db.create_schema(R"(
    CREATE TABLE IF NOT EXISTS support_tickets (
      id TEXT PRIMARY KEY,
      installation_id BIGINT NOT NULL REFERENCES installations(id),
      ticket_no BIGINT NOT NULL,
      status TEXT NOT NULL,
      subject TEXT NOT NULL,
      category TEXT NOT NULL,
      client_app TEXT NOT NULL,
      client_version TEXT NOT NULL,
      contact_email TEXT NOT NULL,
      language TEXT NOT NULL,
      os TEXT NOT NULL,
      message_tail TEXT NOT NULL,
      created_ms BIGINT NOT NULL,
      updated_ms BIGINT NOT NULL,
      UNIQUE (installation_id, ticket_no));
    CREATE INDEX IF NOT EXISTS support_tickets_by_installation_page ON support_tickets(installation_id, updated_ms, ticket_no);
    CREATE TABLE IF NOT EXISTS support_messages (
      id AUTO_ID,
      ticket_id TEXT NOT NULL REFERENCES support_tickets(id),
      role TEXT NOT NULL,
      content TEXT NOT NULL,
      created_ms BIGINT NOT NULL);
    CREATE INDEX IF NOT EXISTS support_messages_by_ticket ON support_messages(ticket_id, id);
  )");
  auto route = [&ctx](const char* method, const char* path, Outcome (*h)(Context&, const Request&),
                      std::size_t body_limit = kDefaultBodyLimit, bool waits_for_none = false) {
    ctx.router.add(method, path, [&ctx, h](const Request& r) { return h(ctx, r); },
                   {.body_limit = body_limit, .runs_inline = waits_for_none});
  };
  // Those that read only through the forms that answer later run on the network thread.
  route("GET", "/private/support/summary", summary, kDefaultBodyLimit, true);
  route("POST", "/private/support/tickets", tickets, kDefaultBodyLimit, true);
  route("POST", "/private/support/detail", detail);
  route("POST", "/private/support/create-ticket", create_ticket, 512 * 1024);
  route("POST", "/private/support/append-message", append_message, 128 * 1024);
  route("POST", "/private/support/update-status", update_status);
}

}  // namespace kestrune::service
