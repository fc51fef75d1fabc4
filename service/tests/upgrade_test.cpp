// Databases written by earlier versions keep what they hold: an SQLite file from before
// tickets were numbered per installation its tickets and their numbers, a database of either
// engine from before logins were numbered its sessions, current or replaced.
#include <sodium.h>

#include <tuple>

#include "service_fixture.hpp"

namespace kestrune::service {
namespace {
using nlohmann::json;

// Creates databases with earlier table layouts, opens them again through install_all and asks the
// routes what survived. Both tests keep one order: fill the old tables, close that store, reopen
// and install, log in, then install a second time to show that repeating it changes nothing.
// Requests made here go straight to a Router without a server, and entries in extra override the
// default headers, which name machine-1.
Request request(const std::string& method, const std::string& path, const std::string& body,
                const std::map<std::string, std::string>& extra) {
  Request r;
  r.method = method;
  r.path = path;
  r.body = body;
  r.headers = {{"x-client-protocol", "2"},
               {"x-platform", "linux-x64"},
               {"x-machine-id", "machine-1"},
               {"x-app-id", "Kestrune"},
               {"x-client-version", "0.1.0"}};
  for (const auto& [k, v] : extra) r.headers[k] = v;
  return r;
}

TEST(Upgrade, AnOldSqliteFileKeepsItsTicketNumbers) {
  // sodium_init returns 1 when the library is already initialised, so any value from 0 up is a
  // success.
  ASSERT_GE(sodium_init(), 0);
  // Declared before the stores so that it is destroyed after them, when the file is no longer
  // open.
  kestrune::testing::TempDir dir;
  const std::string file = (dir.path() / "old.db").string();
  {
    auto old = open_store(file);
    // One AUTOINCREMENT sequence numbers the tickets of all installations here, and installations
    // has no tickets_opened column yet; the upgrade has to derive that count from the tickets.
    old->create_schema(R"(
      CREATE TABLE installations (id INTEGER PRIMARY KEY, credential_hash TEXT NOT NULL UNIQUE,
        machine_id TEXT NOT NULL, created_ms INTEGER NOT NULL);
      CREATE TABLE sessions (id INTEGER PRIMARY KEY, installation_id INTEGER NOT NULL REFERENCES installations(id),
        token_hash TEXT NOT NULL UNIQUE, machine_id TEXT NOT NULL, app_id TEXT NOT NULL, client_version TEXT NOT NULL,
        platform TEXT NOT NULL, created_ms INTEGER NOT NULL, expires_ms INTEGER NOT NULL, replaced INTEGER NOT NULL DEFAULT 0);
      CREATE TABLE support_tickets (ticket_no INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE,
        installation_id INTEGER NOT NULL REFERENCES installations(id), status TEXT NOT NULL, subject TEXT NOT NULL,
        category TEXT NOT NULL, client_app TEXT NOT NULL, client_version TEXT NOT NULL, contact_email TEXT NOT NULL,
        language TEXT NOT NULL, os TEXT NOT NULL, message_tail TEXT NOT NULL, created_ms INTEGER NOT NULL,
        updated_ms INTEGER NOT NULL);
      CREATE INDEX support_tickets_by_installation ON support_tickets(installation_id, updated_ms);
      CREATE TABLE support_messages (id INTEGER PRIMARY KEY, ticket_id TEXT NOT NULL REFERENCES support_tickets(id),
        role TEXT NOT NULL, content TEXT NOT NULL, created_ms INTEGER NOT NULL);
    )");
    old->write([](Tx& tx) {
      // Without a column list the values follow the order of the CREATE TABLE above, so the two
      // must change together.
      tx.run("INSERT INTO installations VALUES (1, ?, 'machine-1', 0)",
             {secret_hash(std::string(64, 'a'))});
      tx.run("INSERT INTO installations VALUES (2, ?, 'machine-2', 0)",
             {secret_hash(std::string(64, 'c'))});
      int no = 0;
      // Gives t1 number 1, t2 number 2 and t3 number 3, leaving installation 1 with a gap: it owns
      // 1 and 3, and installation 2 owns only 2.
      for (auto [id, owner] : {std::pair("t1", 1), std::pair("t2", 2), std::pair("t3", 1)}) {
        tx.run(
            "INSERT INTO support_tickets VALUES (?, ?, ?, 'open', 's', 'other', '', '', '', '', "
            "'', '', ?, ?)",
            {++no, id, owner, no, no});
        tx.run(
            "INSERT INTO support_messages (ticket_id, role, content, created_ms) VALUES (?, "
            "'customer', 'm', 0)",
            {id});
      }
    });
  }
  // The block above has closed the old store, so this opens the file as a newly started service
  // would find it.
  auto db = open_store(file);
  Router router;
  Config config;
  Context ctx{*db, router, config};
  install_all(ctx);

  // The token hashes to the credential stored for installation 1, so the login finds that
  // installation and its tickets again.
  Response login = router.route(
      request("POST", "/private/login", "{}", {{"x-installation-token", std::string(64, 'a')}}));
  ASSERT_EQ(login.status, 200u) << login.body;
  const std::string token = json::parse(login.body)["data"]["machine_session"];
  // Splits off the query by hand, because a Request carries path and query in separate fields and
  // no HTTP layer does it here.
  auto call = [&](const std::string& path, const std::string& body) {
    Request r = request("POST", path, body, {{"x-machine-session", token}});
    auto q = path.find('?');
    if (q != std::string::npos) {
      r.path = path.substr(0, q);
      r.query = parse_query(path.substr(q + 1));
    }
    return json::parse(router.route(r).body);
  };
  json list = call("/private/support/tickets?page=1&limit=20", "{}");
  ASSERT_EQ(list["code"], 20000) << list;
  // Two of the three tickets: t2 belongs to the other installation.
  ASSERT_EQ(list["data"]["items"].size(), 2u);
  // The ticket updated last comes first, still under its old number.
  EXPECT_EQ(list["data"]["items"][0]["ticket_no"], 3);
  EXPECT_EQ(list["data"]["items"][1]["ticket_no"], 1);
  EXPECT_EQ(call("/private/support/detail?ticketId=t3", "{}")["data"]["messages"].size(), 1u);
  json created = call("/private/support/create-ticket", R"({"subject": "s", "message": "m"})");
  // Continues from the highest number, 3 + 1 = 4. Counting the two tickets held would give 3, a
  // number t3 already has.
  EXPECT_EQ(created["data"]["ticket_no"], 4);
  // The other installation continues after its own highest number.
  EXPECT_EQ(db->read([](Tx& tx) {
    return tx.query("SELECT tickets_opened FROM installations WHERE id = 2").integer(0, 0);
  }),
            2);
  // Opening it again changes nothing more.
  Router again_router;
  Context again{*db, again_router, config};
  install_all(again);
  // The three old tickets and the one created above.
  EXPECT_EQ(db->read([](Tx& tx) {
    return tx.query("SELECT COUNT(*) FROM support_tickets").integer(0, 0);
  }),
            4);
}

// A database of either engine from before logins were numbered on the installation: its
// sessions carried a flag that each login set on the others.
class EarlierSessions : public testing::ServiceTest {
 protected:
  // One schema text serves both engines, hence AUTO_ID and BIGINT where the SQLite-only test
  // writes INTEGER PRIMARY KEY. The tables have the replaced flag.
  static void create_earlier_tables(Store& db) {
    db.create_schema(R"(
      CREATE TABLE installations (id AUTO_ID, credential_hash TEXT NOT NULL UNIQUE,
        machine_id TEXT NOT NULL, created_ms BIGINT NOT NULL, last_login_ms BIGINT NOT NULL,
        tickets_opened BIGINT NOT NULL);
      CREATE TABLE sessions (id AUTO_ID, installation_id BIGINT NOT NULL REFERENCES installations(id),
        token_hash TEXT NOT NULL UNIQUE, machine_id TEXT NOT NULL, app_id TEXT NOT NULL,
        client_version TEXT NOT NULL, platform TEXT NOT NULL, created_ms BIGINT NOT NULL,
        expires_ms BIGINT NOT NULL, replaced INTEGER NOT NULL DEFAULT 0);
      CREATE INDEX sessions_by_installation ON sessions(installation_id, replaced);
      CREATE INDEX sessions_by_expiry ON sessions(expires_ms);
      CREATE TABLE login_budget (peer TEXT PRIMARY KEY, next_ms BIGINT NOT NULL);
    )");
    db.write([](Tx& tx) {
      for (auto [id, credential, machine] :
           {std::tuple(1, 'a', "machine-1"), std::tuple(2, 'c', "machine-2")})
        tx.run("INSERT INTO installations VALUES (?, ?, ?, 0, 0, 0)",
               {id, secret_hash(std::string(64, credential)), machine});
      // An hour ahead, so that a session refused in the test is refused for being replaced or
      // unknown and not for its age.
      const std::int64_t later = now_ms() + 3'600'000;
      // Installation 1 has a current and a replaced session, and installation 2 a current one that
      // must stay untouched when installation 1 logs in.
      for (auto [installation, token, machine, replaced] :
           {std::tuple(1, "one-current", "machine-1", 0),
            std::tuple(1, "one-replaced", "machine-1", 1),
            std::tuple(2, "two-current", "machine-2", 0)})
        tx.run(
            "INSERT INTO sessions (installation_id, token_hash, machine_id, app_id, "
            "client_version, "
            "platform, created_ms, expires_ms, replaced) VALUES (?, ?, ?, 'Kestrune', '0.1.0', "
            "'linux-x64', 0, ?, ?)",
            {installation, secret_hash(token), machine, later, replaced});
    });
  }
};

TEST_P(EarlierSessions, KeepWhatTheyWereAndLaterLoginsReplaceThem) {
  const std::string place = new_database();
  // The temporary store is destroyed at the end of this statement, so the old tables are closed
  // before the upgrade opens them.
  create_earlier_tables(*open_store(place));
  auto upgraded = open_store(place);
  Router routes;
  Context upgraded_ctx{*upgraded, routes, config};
  install_all(upgraded_ctx);

  // The machine is passed along because the default header says machine-1, while two-current was
  // stored for machine-2.
  auto summary = [&](const std::string& token, const std::string& machine) {
    Request r = request("GET", "/private/support/summary", "",
                        {{"x-machine-session", token}, {"x-machine-id", machine}});
    return json::parse(routes.route(r).body)["code"].get<int>();
  };
  struct Case {
    const char* token;
    const char* machine;
    int code;
  };
  auto expect = [&](std::initializer_list<Case> cases, const char* when) {
    for (const Case& c : cases)
      EXPECT_EQ(summary(c.token, c.machine), c.code) << c.token << " " << when;
  };
  // A replaced token must stay distinct from one never issued: 40901 against 40902. An upgrade
  // that dropped the old replaced rows would turn the first into the second.
  expect({{"one-current", "machine-1", 20000},
          {"one-replaced", "machine-1", 40901},
          {"two-current", "machine-2", 20000},
          {"unknown", "machine-1", 40902}},
         "after the upgrade");

  // Logs in as installation 1, whose credential is the hash of 64 times 'a'.
  Response login = routes.route(
      request("POST", "/private/login", "{}", {{"x-installation-token", std::string(64, 'a')}}));
  ASSERT_EQ(json::parse(login.body)["code"], 20000) << login.body;
  const std::string token = json::parse(login.body)["data"]["machine_session"];
  // The login moves one-current from 20000 to 40901. Only its own installation is affected, so
  // two-current still answers 20000.
  expect({{"one-current", "machine-1", 40901},
          {"one-replaced", "machine-1", 40901},
          {"two-current", "machine-2", 20000}},
         "after a login");
  EXPECT_EQ(summary(token, "machine-1"), 20000);

  // Starting again on the upgraded tables changes nothing.
  Router again_routes;
  Context again{*upgraded, again_routes, config};
  install_all(again);
  // If the old flags were applied a second time, one-current would come back as current, since its
  // flag was stored as 0.
  expect({{"one-current", "machine-1", 40901}, {"two-current", "machine-2", 20000}},
         "after starting again");
  // The session from the new login must also outlast the second installation.
  EXPECT_EQ(summary(token, "machine-1"), 20000);
}

KESTRUNE_ON_BOTH_ENGINES(EarlierSessions);

}  // namespace
}  // namespace kestrune::service
