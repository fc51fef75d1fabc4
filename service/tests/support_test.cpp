/*
 * Plays a client of the support-ticket routes over HTTP and checks what comes back in the JSON
 * answers, in SQL counts and in the service's own command line. The fixture's helpers wrap the
 * routes: a created ticket's id feeds the detail, append, status and staff-reply steps, and the
 * summary gives the counts by status. A session token from a login goes into the headers of those
 * calls, and one test leaves it out to see the routes refuse. Staff answers take another way in,
 * either straight into the database or through the service binary run on the same database. The
 * suite is parameterised by engine and instantiated at the end.
 */
#include <algorithm>
#include <future>
#include <numeric>
#include <thread>

#include "service_fixture.hpp"

namespace kestrune::service {
namespace {
using nlohmann::json;
using testing::Headers;

// The helpers give session_headers the token alone, which fits a login as machine-1. A test that
// acts for machine-2 has to build its headers with that name and call post or get itself.
class Support : public testing::ServiceTest {
 protected:
  // Looks only at the JSON body: success and refusal are told apart by its "code", 20000 for
  // success, and not by the HTTP status.
  json call(const std::string& path, const json& body, const std::string& token) {
    return post(path, body, session_headers(token)).json();
  }
  // The email and the message carry spaces at both ends so that a test can see the message stored
  // trimmed. The check is an EXPECT because a gtest ASSERT cannot be used in a function that
  // returns a value; if the answer has no ticketId, the get below throws and ends the test there.
  std::string create(const std::string& token, const std::string& subject = "Export fails") {
    json r = call("/private/support/create-ticket",
                  {{"category", "other"},
                   {"clientApp", "Kestrune"},
                   {"clientVersion", "0.1.0"},
                   {"contactEmail", " me@example.test "},
                   {"language", "en"},
                   {"message", " It stops at 50% "},
                   {"messageTail", "last log line\n"},
                   {"os", "linux-x64"},
                   {"subject", subject}},
                  token);
    EXPECT_EQ(r["code"], 20000) << r;
    return r["data"]["ticketId"].get<std::string>();
  }
  // A POST although it only reads: the id travels in the query string and the body is an empty
  // object.
  json detail(const std::string& id, const std::string& token) {
    return call("/private/support/detail?ticketId=" + id, json::object(), token);
  }
  json summary(const std::string& token) {
    return get("/private/support/summary", session_headers(token)).json()["data"]["byStatus"];
  }
  // Keeps the order of the messages array, so comparing the result checks the sequence of the
  // conversation as well as its length.
  static std::vector<std::string> roles(const json& d) {
    std::vector<std::string> out;
    for (const auto& m : d["data"]["messages"]) out.push_back(m["role"].get<std::string>());
    return out;
  }
};

// Walks one ticket through open, replied, pending and closed. A staff answer makes it replied, a
// further customer message makes it pending, and closing it adds a message of role system, which
// is why four roles are expected after only three written texts.
TEST_P(Support, ATicketGoesFromOpenThroughRepliedToClosed) {
  std::string token = login();
  std::string id = create(token);

  json d = detail(id, token);
  ASSERT_EQ(d["code"], 20000) << d;
  EXPECT_EQ(d["data"]["ticket"]["status"], "open");
  EXPECT_EQ(d["data"]["ticket"]["subject"], "Export fails");
  EXPECT_EQ(d["data"]["messages"][0]["content"], "It stops at 50%");
  EXPECT_EQ(summary(token)["open"], 1);

  ASSERT_TRUE(reply_as_staff(*db, id, "Which encoder do you use?"));
  EXPECT_EQ(detail(id, token)["data"]["ticket"]["status"], "replied");
  EXPECT_EQ(summary(token)["replied"], 1);

  EXPECT_EQ(call("/private/support/append-message", {{"message", "x264"}, {"ticketId", id}},
                 token)["code"],
            20000);
  EXPECT_EQ(detail(id, token)["data"]["ticket"]["status"], "pending");
  // The summary counts tickets by their present status: once the customer has written again, the
  // ticket leaves the replied count.
  EXPECT_EQ(summary(token)["replied"], 0);

  EXPECT_EQ(call("/private/support/update-status", {{"status", "closed"}, {"ticketId", id}},
                 token)["code"],
            20000);
  d = detail(id, token);
  EXPECT_EQ(d["data"]["ticket"]["status"], "closed");
  EXPECT_EQ(roles(d), (std::vector<std::string>{"customer", "staff", "customer", "system"}));

  json list = call("/private/support/tickets?page=1&limit=20", json::object(), token);
  ASSERT_EQ(list["data"]["items"].size(), 1u);
  const json& item = list["data"]["items"][0];
  EXPECT_EQ(item["id"], id);
  EXPECT_EQ(item["status"], "closed");
  EXPECT_TRUE(item["ticket_no"].is_number_integer());
  EXPECT_TRUE(item["updated_at"].is_string());
  // An unknown id is reported by the return value, not by an exception.
  EXPECT_FALSE(reply_as_staff(*db, "no-such-ticket", "hello"));
}

// The other installation uses the real id of an existing ticket, so the 40400 answers come from
// whose ticket it is and not from a wrong id.
TEST_P(Support, ACallerSeesAndChangesOnlyItsOwnTickets) {
  std::string mine = login(std::string(64, 'a'), "machine-1");
  std::string theirs = login(std::string(64, 'c'), "machine-2");
  std::string id = create(mine);

  auto as_other = [&](const std::string& path, const json& body) {
    return post(path, body, session_headers(theirs, "machine-2")).json();
  };
  EXPECT_EQ(as_other("/private/support/detail?ticketId=" + id, json::object())["code"], 40400);
  EXPECT_EQ(
      as_other("/private/support/append-message", {{"message", "hi"}, {"ticketId", id}})["code"],
      40400);
  EXPECT_EQ(
      as_other("/private/support/update-status", {{"status", "closed"}, {"ticketId", id}})["code"],
      40400);
  EXPECT_TRUE(as_other("/private/support/tickets?page=1&limit=20", json::object())["data"]["items"]
                  .empty());
  EXPECT_EQ(get("/private/support/summary", session_headers(theirs, "machine-2"))
                .json()["data"]["byStatus"]["open"],
            0);
  // The owner's ticket is untouched.
  json d = detail(id, mine);
  // Still open with one message: neither the foreign close nor the foreign append left a trace.
  EXPECT_EQ(d["data"]["ticket"]["status"], "open");
  EXPECT_EQ(d["data"]["messages"].size(), 1u);
}

// The headers here hold no session, which gives 40902; a session replaced by a newer login gives
// 40901 instead. Ticket x was never created, yet its detail route also answers 40902, so the
// session is judged before the ticket is looked up.
TEST_P(Support, EveryRouteNeedsASession) {
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/private/support/summary"},
      {"POST", "/private/support/tickets?page=1&limit=20"},
      {"POST", "/private/support/detail?ticketId=x"},
      {"POST", "/private/support/create-ticket"},
      {"POST", "/private/support/append-message"},
      {"POST", "/private/support/update-status"},
  };
  for (const auto& [method, path] : routes) {
    auto r = testing::http(method, url(path), client_headers(), "{}");
    EXPECT_EQ(r.json()["code"], 40902) << path;
  }
}

// The create cases leave out category, language and the rest, but other tests open tickets with
// only a subject and a message, so each refusal is due to the one field that is blank, missing, of
// the wrong type or too long. For update-status, "replied" is a real status but not one that the
// customer may set.
TEST_P(Support, MalformedRequestsAreRefused) {
  std::string token = login();
  std::string id = create(token);
  struct Case {
    const char* path;
    json body;
  } cases[] = {
      {"/private/support/create-ticket", {{"subject", "   "}, {"message", "text"}}},
      {"/private/support/create-ticket", {{"subject", "s"}}},
      {"/private/support/create-ticket", {{"subject", "s"}, {"message", 5}}},
      {"/private/support/create-ticket", {{"subject", std::string(201, 's')}, {"message", "m"}}},
      {"/private/support/append-message", {{"message", " \n "}, {"ticketId", id}}},
      {"/private/support/append-message", {{"message", "m"}}},
      {"/private/support/update-status", {{"status", "replied"}, {"ticketId", id}}},
  };
  for (const auto& c : cases) {
    json r = call(c.path, c.body, token);
    EXPECT_EQ(r["code"], 40000) << c.path << " " << c.body;
    EXPECT_FALSE(r["message"].get<std::string>().empty());
  }
  // The body is valid JSON but not an object, so it has no fields to look up; it must get the same
  // 40000 as a bad field.
  EXPECT_EQ(call("/private/support/create-ticket", json::array(), token)["code"], 40000);
  // Nothing of that changed the ticket.
  json d = detail(id, token);
  EXPECT_EQ(d["data"]["ticket"]["status"], "open");
  EXPECT_EQ(d["data"]["messages"].size(), 1u);
}

// With 23 tickets and a limit of 20, page 1 holds 20 and page 2 the remaining 3, so the oldest
// ticket is at index 2 of page 2. Answering that one moves it to index 0 of page 1: the order
// follows the last change, not the creation.
TEST_P(Support, TheListPagesNewestFirst) {
  std::string token = login();
  std::vector<std::string> ids;
  for (int i = 0; i < 23; ++i) ids.push_back(create(token, "ticket " + std::to_string(i)));
  json first = call("/private/support/tickets?page=1&limit=20", json::object(), token)["data"];
  json second = call("/private/support/tickets?page=2&limit=20", json::object(), token)["data"];
  ASSERT_EQ(first["items"].size(), 20u);
  ASSERT_EQ(second["items"].size(), 3u);
  EXPECT_EQ(first["items"][0]["id"], ids.back());
  EXPECT_EQ(second["items"][2]["id"], ids.front());
  EXPECT_EQ(first["total"], 23);
  // A staff answer brings a ticket to the top.
  reply_as_staff(*db, ids.front(), "answer");
  EXPECT_EQ(call("/private/support/tickets?page=1&limit=20", json::object(),
                 token)["data"]["items"][0]["id"],
            ids.front());
}

// Of the caller's three tickets the first is replied, the second closed and the third open. The
// summary is compared as a whole object, so pending must be present with 0, and the ticket of
// machine-2 must not raise any count.
TEST_P(Support, TheSummaryAndTheListCountEveryTicketOfTheCallerOnly) {
  std::string token = login();
  const std::string other = login(std::string(64, 'c'), "machine-2");
  ASSERT_EQ(post("/private/support/create-ticket", {{"subject", "s"}, {"message", "m"}},
                 session_headers(other, "machine-2"))
                .json()["code"],
            20000);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(create(token, "ticket " + std::to_string(i)));
  ASSERT_TRUE(reply_as_staff(*db, ids[0], "answer"));
  ASSERT_EQ(call("/private/support/update-status", {{"status", "closed"}, {"ticketId", ids[1]}},
                 token)["code"],
            20000);
  json s = get("/private/support/summary", session_headers(token)).json()["data"];
  EXPECT_EQ(s, json({{"byStatus", {{"open", 1}, {"pending", 0}, {"replied", 1}, {"closed", 1}}},
                     {"total", 3}}));

  // With three tickets, page 2 of limit 2 skips two and shows one; page 3 of limit 2 skips four
  // and page 50 of limit 1 skips 49, so both are empty. The total must stay 3 even where a page
  // has no items to count.
  struct Case {
    int page, limit;
    std::size_t items;
  } pages[] = {{1, 100, 3}, {2, 2, 1}, {3, 2, 0}, {50, 1, 0}};
  for (const Case& c : pages) {
    const std::string path = "/private/support/tickets?page=" + std::to_string(c.page) +
                             "&limit=" + std::to_string(c.limit);
    json list = call(path, json::object(), token);
    ASSERT_EQ(list["code"], 20000) << path << list;
    EXPECT_EQ(list["data"]["items"].size(), c.items) << path;
    EXPECT_EQ(list["data"]["total"], 3) << path;
  }
  // A replaced session reads neither, past the end of the list or not.
  const std::string newer = login();
  for (const char* path :
       {"/private/support/tickets?page=1&limit=20", "/private/support/tickets?page=9&limit=20"})
    EXPECT_EQ(call(path, json::object(), token)["code"], 40901) << path;
  EXPECT_EQ(get("/private/support/summary", session_headers(token)).json()["code"], 40901);
  EXPECT_EQ(
      call("/private/support/tickets?page=1&limit=20", json::object(), newer)["data"]["total"], 3);
}

TEST_P(Support, TicketsAreNumberedPerInstallation) {
  std::string mine = login(std::string(64, 'a'), "machine-1");
  std::string theirs = login(std::string(64, 'c'), "machine-2");
  // Gives back the ticket_no of a new ticket. It takes the machine along with the token because
  // the two callers are different installations.
  auto number = [&](const std::string& token, const std::string& machine) {
    json r = post("/private/support/create-ticket", {{"subject", "s"}, {"message", "m"}},
                  session_headers(token, machine))
                 .json();
    EXPECT_EQ(r["code"], 20000) << r;
    return r["data"]["ticket_no"];
  };
  EXPECT_EQ(number(mine, "machine-1"), 1);
  EXPECT_EQ(number(mine, "machine-1"), 2);
  EXPECT_EQ(number(theirs, "machine-2"), 1);
  EXPECT_EQ(number(mine, "machine-1"), 3);
  json list = post("/private/support/tickets?page=1&limit=20", json::object(),
                   session_headers(theirs, "machine-2"))
                  .json()["data"]["items"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["ticket_no"], 1);
  // The visible numbers are 1, 2, 3 and 1 again, so only the id tells tickets apart across
  // installations: four tickets, four ids.
  EXPECT_EQ(stored("SELECT COUNT(DISTINCT id) FROM support_tickets"), 4);
  // Message ids, too, count only within the ticket.
  std::string id = list[0]["id"];
  post("/private/support/append-message", {{"message", "more"}, {"ticketId", id}},
       session_headers(theirs, "machine-2"));
  json messages = post("/private/support/detail?ticketId=" + id, json::object(),
                       session_headers(theirs, "machine-2"))
                      .json()["data"]["messages"];
  ASSERT_EQ(messages.size(), 2u);
  // The text given at creation is message 1 and the appended one is 2, although other tickets
  // already have messages of their own.
  EXPECT_EQ(messages[0]["id"], 1);
  EXPECT_EQ(messages[1]["id"], 2);
}

// Six threads open five tickets each for one installation, so the numbers together must be exactly
// 1 to 30. A number given out twice or skipped under concurrency breaks the comparison.
TEST_P(Support, TicketsOpenedAtOnceGetDistinctConsecutiveNumbers) {
  std::string token = login();
  constexpr int kThreads = 6, kEach = 5;
  // Sized before the threads start, and each thread appends only to its own inner vector, so no
  // lock is needed.
  std::vector<std::vector<std::int64_t>> numbers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = post("/private/support/create-ticket", {{"subject", "s"}, {"message", "m"}},
                      session_headers(token));
        // Parsing with exceptions off matters here, since an exception leaving a thread would end
        // the whole test program. A body that is not JSON gives a discarded value, which is_object
        // turns away before "code" is read, and -1 is recorded; as no ticket has that number, the
        // final comparison fails.
        json j = json::parse(r.body, nullptr, false);
        numbers[t].push_back(
            j.is_object() && j["code"] == 20000 ? j["data"]["ticket_no"].get<std::int64_t>() : -1);
      }
    });
  for (auto& t : threads) t.join();
  std::vector<std::int64_t> all;
  for (const auto& n : numbers) all.insert(all.end(), n.begin(), n.end());
  // Threads finish in no fixed order, so only the sorted numbers can be compared.
  std::sort(all.begin(), all.end());
  std::vector<std::int64_t> expected(kThreads * kEach);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(all, expected);
}

TEST_P(Support, ReadingTheListDoesNotWaitForAWriter) {
  std::string token = login();
  create(token);
  // The first promise tells the test that the transaction is open and has made its update; the
  // second keeps it open until the test lets it go.
  std::promise<void> writing, release;
  std::thread writer([&] {
    db->write([&](Tx& tx) {
      tx.run("UPDATE installations SET last_login_ms = 0");
      writing.set_value();
      release.get_future().wait();
    });
  });
  writing.get_future().wait();
  auto list = std::async(std::launch::async, [&] {
    return call("/private/support/tickets?page=1&limit=20", json::object(), token);
  });
  auto counts = std::async(std::launch::async, [&] { return summary(token); });
  // The waits are bounded so that a read blocked by the writer shows up as false instead of
  // hanging the test.
  const bool answered = list.wait_for(std::chrono::seconds(10)) == std::future_status::ready &&
                        counts.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // The writer has to be released and joined before the ASSERT. Returning early would destroy a
  // joinable thread, which ends the program, and the futures from std::async would wait in their
  // destructors for reads that may be stuck behind the writer.
  release.set_value();
  writer.join();
  ASSERT_TRUE(answered) << "a read waited for the open write transaction";
  EXPECT_EQ(list.get()["data"]["items"].size(), 1u);
  EXPECT_EQ(counts.get()["open"], 1);
}

TEST_P(Support, StaffFindAndAnswerATicketByWhatTheSupportScreenShows) {
  const std::string first = login(std::string(64, 'a'), "machine-1");
  const std::string second = login(std::string(64, 'b'), "machine-2");
  const std::string only_one = create(first, "Export fails");  // #1 of the first installation
  create(first, "Audio is gone");                              // #2 of the first
  auto call_second = [&](const json& body) {
    return post("/private/support/create-ticket", body, session_headers(second, "machine-2"))
        .json();
  };
  const std::string other_one =
      call_second({{"subject", "Crash at start"}, {"message", "m"}})["data"]["ticketId"];
  // Runs the service binary as a separate process on the database of the running service. The
  // arguments are taken by value, so the program and --db can be put in front of them.
  auto staff = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {KESTRUNE_SERVICE, "--db", db_place});
    return kestrune::testing::run(args);
  };

  auto list = staff({"--list-tickets"});
  ASSERT_EQ(list.status, 0) << list.err;
  for (const std::string& shown :
       std::vector<std::string>{"#1\topen", "#2\topen", only_one, other_one,
                                std::string("Export fails"), std::string("Crash at start")})
    EXPECT_NE(list.out.find(shown), std::string::npos) << shown << " in:\n" << list.out;

  // Only the first installation has a ticket #2: the number as shown names it.
  struct Case {
    const char* name;
    std::string ticket;
    int status;
    const char* err;  // part of the error output
  } cases[] = {
      {"number with #", "#2", 0, ""},
      {"bare number", "2", 0, ""},
      {"id", other_one, 0, ""},
      {"number two installations have", "#1", 1, "answer one by its id"},
      {"unknown number", "#9", 1, "no ticket #9"},
      {"unknown id", "no-such-ticket", 1, "no ticket no-such-ticket"},
  };
  for (const auto& c : cases) {
    auto r = staff({"--reply-ticket", c.ticket, "Which encoder do you use?"});
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
  }
  // The ambiguous number lists both tickets' ids to choose from.
  auto ambiguous = staff({"--reply-ticket", "1", "x"});
  EXPECT_NE(ambiguous.err.find(only_one), std::string::npos) << ambiguous.err;
  EXPECT_NE(ambiguous.err.find(other_one), std::string::npos) << ambiguous.err;
  // Two of the three accepted answers went to the same ticket, so the first installation has one
  // replied ticket, not two.
  EXPECT_EQ(summary(first)["replied"], 1);
  EXPECT_EQ(get("/private/support/summary", session_headers(second, "machine-2"))
                .json()["data"]["byStatus"]["replied"],
            1);
  // One staff message for each of the three accepted cases; the refused ones, the ambiguous number
  // included, stored nothing.
  EXPECT_EQ(stored("SELECT COUNT(*) FROM support_messages WHERE role = 'staff'"), 3);
}

KESTRUNE_ON_BOTH_ENGINES(Support);

}  // namespace
}  // namespace kestrune::service
