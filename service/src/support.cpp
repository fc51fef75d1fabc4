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

json ticket_json(const Stmt& row) {
  return {{"id", row.text(0)},
          {"status", row.text(1)},
          {"ticket_no", row.integer(2)},
          {"subject", row.text(3)},
          {"created_at", iso_time(row.integer(4))},
          {"updated_at", iso_time(row.integer(5))}};
}

Response ticket_not_found() {
  return reply(kNotFound, "Ticket not found", json::object(), 404);
}

// The ticket's installation, or 0 when there is no such ticket.
std::int64_t ticket_owner(Db& db, const std::string& id) {
  Stmt s = db.prepare("SELECT installation_id FROM support_tickets WHERE id = ?");
  s.bind(1, id);
  return s.step() ? s.integer(0) : 0;
}

void add_message(Db& db, const std::string& ticket, const std::string& role,
                 const std::string& content, std::int64_t now) {
  db.prepare(
        "INSERT INTO support_messages (ticket_id, role, content, created_ms) VALUES (?, ?, ?, ?)")
      .bind(1, ticket)
      .bind(2, role)
      .bind(3, content)
      .bind(4, now)
      .run();
}

void set_status(Db& db, const std::string& ticket, const std::string& status, std::int64_t now) {
  db.prepare("UPDATE support_tickets SET status = ?, updated_ms = ? WHERE id = ?")
      .bind(1, status)
      .bind(2, now)
      .bind(3, ticket)
      .run();
}

Response summary(Context& ctx, const Request& r) {
  auto c = authorize(ctx, r);
  if (auto* refused = std::get_if<Response>(&c)) return *refused;
  const auto installation = std::get<Authorized>(c).caller.installation_id;
  return ctx.db.transaction([&](Db& db) {
    json by_status = {{"open", 0}, {"pending", 0}, {"replied", 0}, {"closed", 0}};
    Stmt s = db.prepare(
        "SELECT status, COUNT(*) FROM support_tickets WHERE installation_id = ? GROUP BY status");
    s.bind(1, installation);
    std::int64_t total = 0;
    while (s.step()) {
      by_status[s.text(0)] = s.integer(1);
      total += s.integer(1);
    }
    return ok({{"byStatus", by_status}, {"total", total}});
  });
}

Response tickets(Context& ctx, const Request& r) {
  auto c = authorize(ctx, r);
  if (auto* refused = std::get_if<Response>(&c)) return *refused;
  const auto installation = std::get<Authorized>(c).caller.installation_id;
  auto number = [&](const char* name, long fallback) {
    auto v = r.param(name);
    if (!v || v->empty() || v->size() > 9 || !std::all_of(v->begin(), v->end(), ::isdigit))
      return fallback;
    return std::atol(v->c_str());
  };
  const long page = std::max(1L, number("page", 1));
  const long limit = std::clamp(number("limit", 20), 1L, 100L);
  return ctx.db.transaction([&](Db& db) {
    json items = json::array();
    Stmt s = db.prepare("SELECT " + kTicketColumns +
                        " FROM support_tickets "
                        "WHERE installation_id = ? ORDER BY updated_ms DESC, ticket_no DESC LIMIT ? OFFSET ?");
    s.bind(1, installation)
        .bind(2, static_cast<std::int64_t>(limit))
        .bind(3, static_cast<std::int64_t>((page - 1) * limit));
    while (s.step()) items.push_back(ticket_json(s));
    Stmt count = db.prepare("SELECT COUNT(*) FROM support_tickets WHERE installation_id = ?");
    count.bind(1, installation);
    count.step();
    return ok({{"items", items}, {"page", page}, {"limit", limit}, {"total", count.integer(0)}});
  });
}

Response detail(Context& ctx, const Request& r) {
  auto c = authorize(ctx, r);
  if (auto* refused = std::get_if<Response>(&c)) return *refused;
  const auto installation = std::get<Authorized>(c).caller.installation_id;
  const std::string id = r.param("ticketId").value_or("");
  return ctx.db.transaction([&](Db& db) -> Response {
    Stmt t = db.prepare("SELECT " + kTicketColumns + " FROM support_tickets WHERE id = ? AND installation_id = ?");
    t.bind(1, id).bind(2, installation);
    if (!t.step()) return ticket_not_found();
    json ticket = ticket_json(t);
    json messages = json::array();
    Stmt m = db.prepare(
        "SELECT id, role, content, created_ms FROM support_messages WHERE ticket_id = ? ORDER BY "
        "id");
    m.bind(1, id);
    while (m.step())
      messages.push_back({{"id", m.integer(0)},
                          {"role", m.text(1)},
                          {"content", m.text(2)},
                          {"created_at", iso_time(m.integer(3))}});
    return ok({{"ticket", ticket}, {"messages", messages}});
  });
}

Response create_ticket(Context& ctx, const Request& r) {
  auto c = authorize(ctx, r);
  if (auto* refused = std::get_if<Response>(&c)) return *refused;
  const Authorized& in = std::get<Authorized>(c);
  struct Fields {
    std::string subject, message, category, client_app, client_version, contact_email, language, message_tail, os;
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
  if (f.contact_email.size() > kMaxEmail) return reply(kBadRequest, "The contact e-mail is too long");
  // An over-long log excerpt is cut to its end rather than refusing the ticket.
  std::string tail = f.message_tail;
  if (tail.size() > kMaxTail) tail.erase(0, tail.size() - kMaxTail);

  const std::string id = random_hex(12);
  const std::int64_t now = now_ms();
  return ctx.db.transaction([&](Db& db) {
    db.prepare(
          "INSERT INTO support_tickets (id, installation_id, status, subject, category, "
          "client_app, client_version, "
          "contact_email, language, os, message_tail, created_ms, updated_ms) "
          "VALUES (?, ?, 'open', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
        .bind(1, id)
        .bind(2, in.caller.installation_id)
        .bind(3, subject)
        .bind(4, f.category.empty() ? std::string("other") : f.category)
        .bind(5, f.client_app)
        .bind(6, f.client_version)
        .bind(7, trim(f.contact_email))
        .bind(8, f.language)
        .bind(9, f.os)
        .bind(10, tail)
        .bind(11, now)
        .bind(12, now)
        .run();
    // ticket_no is the INTEGER PRIMARY KEY, so the row id of the insert.
    const std::int64_t ticket_no = db.last_insert_id();
    add_message(db, id, "customer", message, now);
    return ok({{"ticketId", id}, {"ticket_no", ticket_no}});
  });
}

// The ticket id of a write, owned by the caller; or the refusal.
std::variant<std::string, Response> owned_ticket(Db& db, const Authorized& in) {
  auto v = string_field(in.body, "ticketId", true);
  if (auto* refused = std::get_if<Response>(&v)) return *refused;
  std::string id = trim(std::get<std::string>(v));
  if (ticket_owner(db, id) != in.caller.installation_id) return ticket_not_found();
  return id;
}

Response append_message(Context& ctx, const Request& r) {
  auto c = authorize(ctx, r);
  if (auto* refused = std::get_if<Response>(&c)) return *refused;
  const Authorized& in = std::get<Authorized>(c);
  auto m = string_field(in.body, "message", true);
  if (auto* refused = std::get_if<Response>(&m)) return *refused;
  const std::string message = trim(std::get<std::string>(m));
  if (message.empty()) return reply(kBadRequest, "Message is required");
  if (message.size() > kMaxMessage) return reply(kBadRequest, "The message is too long");
  return ctx.db.transaction([&](Db& db) -> Response {
    auto t = owned_ticket(db, in);
    if (auto* refused = std::get_if<Response>(&t)) return *refused;
    const std::string& id = std::get<std::string>(t);
    const std::int64_t now = now_ms();
    add_message(db, id, "customer", message, now);
    // A new word from the customer puts the ticket back in the queue of support.
    set_status(db, id, "pending", now);
    return ok({{"ticketId", id}});
  });
}

Response update_status(Context& ctx, const Request& r) {
  auto c = authorize(ctx, r);
  if (auto* refused = std::get_if<Response>(&c)) return *refused;
  const Authorized& in = std::get<Authorized>(c);
  auto s = string_field(in.body, "status", true);
  if (auto* refused = std::get_if<Response>(&s)) return *refused;
  // Customers may only close; the other statuses follow from who wrote last.
  if (std::get<std::string>(s) != "closed")
    return reply(kBadRequest, "Only the status closed can be set");
  return ctx.db.transaction([&](Db& db) -> Response {
    auto t = owned_ticket(db, in);
    if (auto* refused = std::get_if<Response>(&t)) return *refused;
    const std::string& id = std::get<std::string>(t);
    const std::int64_t now = now_ms();
    set_status(db, id, "closed", now);
    add_message(db, id, "system", "Closed by the customer", now);
    return ok({{"ticketId", id}, {"status", "closed"}});
  });
}

}  // namespace

bool reply_as_staff(Db& db, const std::string& ticket_id, const std::string& text) {
  return db.transaction([&](Db& d) {
    if (ticket_owner(d, ticket_id) == 0) return false;
    const std::int64_t now = now_ms();
    add_message(d, ticket_id, "staff", text, now);
    set_status(d, ticket_id, "replied", now);
    return true;
  });
}

void install_support(Context& ctx) {
  ctx.db.exec(R"(
    CREATE TABLE IF NOT EXISTS support_tickets (
      ticket_no INTEGER PRIMARY KEY AUTOINCREMENT,
      id TEXT NOT NULL UNIQUE,
      installation_id INTEGER NOT NULL REFERENCES installations(id),
      status TEXT NOT NULL,
      subject TEXT NOT NULL,
      category TEXT NOT NULL,
      client_app TEXT NOT NULL,
      client_version TEXT NOT NULL,
      contact_email TEXT NOT NULL,
      language TEXT NOT NULL,
      os TEXT NOT NULL,
      message_tail TEXT NOT NULL,
      created_ms INTEGER NOT NULL,
      updated_ms INTEGER NOT NULL);
    CREATE INDEX IF NOT EXISTS support_tickets_by_installation ON support_tickets(installation_id, updated_ms);
    CREATE TABLE IF NOT EXISTS support_messages (
      id INTEGER PRIMARY KEY,
      ticket_id TEXT NOT NULL REFERENCES support_tickets(id),
      role TEXT NOT NULL,
      content TEXT NOT NULL,
      created_ms INTEGER NOT NULL);
    CREATE INDEX IF NOT EXISTS support_messages_by_ticket ON support_messages(ticket_id, id);
  )");
  auto route = [&ctx](const char* method, const char* path,
                      Response (*h)(Context&, const Request&), std::size_t body_limit = kDefaultBodyLimit) {
    ctx.router.add(method, path, [&ctx, h](const Request& r) { return h(ctx, r); }, {.body_limit = body_limit});
  };
  route("GET", "/private/support/summary", summary);
  route("POST", "/private/support/tickets", tickets);
  route("POST", "/private/support/detail", detail);
  route("POST", "/private/support/create-ticket", create_ticket, 512 * 1024);
  route("POST", "/private/support/append-message", append_message, 128 * 1024);
  route("POST", "/private/support/update-status", update_status);
}

}  // namespace kestrune::service
