// Support commands through the real command table and the real service, and the log tail.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "commands.hpp"
#include "request_util.hpp"
#include "runner_support.hpp"
#include "support.hpp"
#include "support/api_test_support.hpp"
#include "support/fifo_guard.hpp"
#include "support/service_process.hpp"
#include "support/test_support.hpp"

namespace kestrune::support {
namespace {
namespace fs = std::filesystem;
// A log excerpt is the last 24 KiB (written out, so a changed constant in the code fails).
constexpr std::size_t kTail = 24 * 1024;
using testing::ScopedEnv;

// Sets access and modification time of one entry to the same value. Files written one after
// another would otherwise rank by creation speed, so the tests give each one a fixed time. Because
// links are not followed, a symbolic link gets its own time and its target keeps the old one. A
// failed assertion leaves this helper, not the calling test.
void set_mtime(const fs::path& p, std::time_t secs, long nsec = 0) {
  timespec times[2] = {{secs, nsec}, {secs, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Gives each test an empty logs folder below a work directory of its own. The members depend on
// their order: logs and work are both initialised from dir, so dir has to come first. Destruction
// runs backwards, which restores the environment variable before the folder is removed.
class LogTail : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(logs); }
  testing::TempDir dir;
  fs::path logs = dir.path() / "logs";
  ScopedEnv work{"APP_WORK_DIR", dir.str().c_str()};
};

// The name decides first, the time second. Three entries are given the newest time, 3,000,000, but
// none of them counts: .txt and .logs are other endings, and a bare ".log" is not a log name. Of
// the two left, new.LOG at 2,000,000 beats old.log at 1,000,000, which also shows that the ending
// matches in either case.
TEST_F(LogTail, TakesTheNewestLogFileByModificationTime) {
  testing::write_file(logs / "old.log", "old\n");
  testing::write_file(logs / "new.LOG", "newer\n");
  testing::write_file(logs / "newest.txt", "not a log\n");
  testing::write_file(logs / ".log", "only a leading dot\n");
  testing::write_file(logs / "x.logs", "four letters\n");
  set_mtime(logs / "old.log", 1'000'000);
  set_mtime(logs / "new.LOG", 2'000'000, 5);
  set_mtime(logs / "newest.txt", 3'000'000);
  set_mtime(logs / ".log", 3'000'000);
  set_mtime(logs / "x.logs", 3'000'000);
  EXPECT_EQ(recent_log_tail(), "newer\n");

  // A folder named like a log file that is newer than every file: none, no fallback.
  fs::create_directory(logs / "folder.log");
  // At 4,000,000 the folder beats new.LOG. The newest name is picked before its type is looked at,
  // so the answer is none instead of "newer\n".
  set_mtime(logs / "folder.log", 4'000'000);
  EXPECT_EQ(recent_log_tail(), std::nullopt);
}

// Only a log file itself is attached: a link named like a log (to a private file) is not
// read, and a FIFO named like one does not hang the ticket.
TEST_F(LogTail, ANewestLinkOrFifoIsNotRead) {
  // A readable but older log is in place for both halves, so falling back to it would show up as
  // "the log\n" instead of none.
  testing::write_file(logs / "app.log", "the log\n");
  set_mtime(logs / "app.log", 1'000'000);
  testing::write_file(dir.path() / "private.txt", "private\n");
  fs::create_symlink(dir.path() / "private.txt", logs / "link.log");
  // Stamps the link itself, which makes it newer than app.log by its own time, whatever the time
  // of its target.
  set_mtime(logs / "link.log", 2'000'000);
  EXPECT_EQ(recent_log_tail(), std::nullopt);

  // The link has to go first: the pipe gets the same 2,000,000, and with a tie the listing order
  // would decide which of the two is tested.
  fs::remove(logs / "link.log");
  testing::make_fifo(logs / "pipe.log");
  set_mtime(logs / "pipe.log", 2'000'000);
  // Starts with a value, so the final comparison with none passes only if the call really ran and
  // assigned its result.
  std::optional<std::string> got = "not called";
  ASSERT_TRUE(
      testing::returns_without_waiting(logs / "pipe.log", [&] { got = recent_log_tail(); }));
  EXPECT_EQ(got, std::nullopt);
}

// A directory listing has no promised order, so the expected winner is not taken to be c.log. The
// test walks the folder itself and expects the function to meet the entries in the same order.
TEST_F(LogTail, EqualTimesGoToTheLaterEntryInTheListing) {
  testing::write_file(logs / "a.log", "a\n");
  testing::write_file(logs / "b.log", "b\n");
  testing::write_file(logs / "c.log", "c\n");
  // Seconds and nanoseconds are both equal, which leaves nothing but the listing position to
  // separate the three files.
  for (const char* n : {"a.log", "b.log", "c.log"}) set_mtime(logs / n, 2'000'000, 42);
  std::string last;
  // Each pass overwrites the text, so after the loop it holds the content of the last entry
  // listed.
  for (const auto& e : fs::directory_iterator(logs)) last = testing::read_file(e.path());
  EXPECT_EQ(recent_log_tail(), last);
}

// A file of up to 24,576 bytes comes back whole. A longer one is cut to its last 24,576 bytes,
// then everything up to and including the first line feed is dropped, since that line is probably
// incomplete. Without a line feed in the excerpt, the excerpt stays as it is.
TEST_F(LogTail, CutsLargeFilesAtTheirFirstWholeLine) {
  struct Case {
    const char* name;
    std::string content;
    std::string tail;
  };
  // Each line is 100 bytes with its line feed, so 300 of them give exactly 30,000 bytes.
  const std::string line = std::string(99, 'x') + "\n";
  std::string big;
  while (big.size() < 30'000) big += line;
  big.resize(30'000);
  // The excerpt starts at byte 5,424, which is 24 bytes into a line. The remaining 76 bytes of
  // that line are dropped, and 245 whole lines, 24,500 bytes, are expected.
  const std::string last = big.substr(big.size() - kTail);
  // Two-byte characters whose last 24,576 bytes start in the middle of one.
  std::string wide = "\xc3\xa9";
  // The single leading byte puts every two-byte character at an odd offset. The text grows to
  // 24,677 bytes and, with the ending, to 24,682, so the excerpt starts at offset 106, the second
  // byte of a character. Dropping the first partial line removes that half character too.
  std::string multibyte = std::string(1, 'a');
  while (multibyte.size() < kTail + 100) multibyte += wide;
  multibyte += "\nend\n";
  const Case cases[] = {
      {"30000 bytes", big, last.substr(last.find('\n') + 1)},
      {"exactly the limit", std::string(kTail - 1, 'y') + "\n", std::string(kTail - 1, 'y') + "\n"},
      {"one byte over, no line feed", std::string(kTail + 1, 'z'), std::string(kTail, 'z')},
      {"split character", multibyte, "end\n"},
      {"small", "one\ntwo\n", "one\ntwo\n"},
  };
  for (const auto& c : cases) {
    // Reusing one name keeps a single log in the folder, so modification times play no part here.
    testing::write_file(logs / "app_rCURRENT.log", c.content);
    EXPECT_EQ(recent_log_tail(), c.tail) << c.name;
  }
}

// Does without the LogTail fixture, which would set the variable and create the folder. The three
// stages are no variable, a work directory without logs, and an empty logs folder; each answers
// none and not an empty text.
TEST(LogTailWithoutLogs, NoneWithoutWorkDirectoryOrFolder) {
  {
    ScopedEnv work("APP_WORK_DIR", nullptr);
    EXPECT_EQ(recent_log_tail(), std::nullopt);
  }
  testing::TempDir dir;
  ScopedEnv work("APP_WORK_DIR", dir.str().c_str());
  EXPECT_EQ(recent_log_tail(), std::nullopt);
  fs::create_directories(dir.path() / "logs");
  EXPECT_EQ(recent_log_tail(), std::nullopt);
}

// Subject, message and address lose their outer white space, while " en " keeps its spaces.
// Comparing the whole text also catches an additional or missing key; the keys appear in
// alphabetical order because the json type sorts them.
TEST(TicketBody, TrimsWhatTheUserTypedAndKeepsTheLanguage) {
  ScopedEnv name("APP_NAME", "Kestrune Test");
  json body = ticket_body("  Subject \n", "\tHelp me  ", "  me@example.test ", " en ", "tail");
  EXPECT_EQ(body.dump(),
            "{\"category\":\"other\",\"clientApp\":\"Kestrune "
            "Test\",\"clientVersion\":\"" KESTRUNE_VERSION
            "\",\"contactEmail\":\"me@example.test\",\"language\":\" en \",\"message\":\"Help me\","
            "\"messageTail\":\"tail\",\"os\":\"linux-x64\",\"subject\":\"Subject\"}");
}

// Refusals happen before anything is sent: the address leads nowhere, so a request would
// answer "Failed to call client API" instead.
TEST(SupportArguments, RefusedBeforeSending) {
  testing::TempDir dir;
  ScopedEnv work("APP_WORK_DIR", dir.str().c_str());
  ScopedEnv url("SERVER_URL", "http://127.0.0.1:9");
  // The session is shared by the whole process, so whatever an earlier test left is cleared before
  // the first call.
  request_util::detail::reset_session();
  // Sits on the length limit: these 64 characters are accepted in a later row, and one more is
  // refused.
  const std::string id64(64, 'a');
  // The error is a prefix, because an argument error continues with a detail after the colon. The
  // rows also fix the order of the checks: a reply with both a bad id and a blank message reports
  // the id. Ids are trimmed before they are checked, so " Ab_9-z " passes and three spaces do not.
  struct Case {
    const char* command;
    json args;
    std::string error;
  } cases[] = {
      {"support_ticket_detail", {{"ticketId", id64 + "a"}}, "Invalid ticket id"},
      {"support_ticket_detail", {{"ticketId", "   "}}, "Invalid ticket id"},
      {"support_ticket_detail", {{"ticketId", "a/b"}}, "Invalid ticket id"},
      {"support_ticket_detail", {{"ticketId", "a?b"}}, "Invalid ticket id"},
      {"support_close_ticket", {{"ticketId", "a b"}}, "Invalid ticket id"},
      {"support_close_ticket", {{"ticketId", "caf\xc3\xa9"}}, "Invalid ticket id"},
      {"support_reply", {{"ticketId", "x/y"}, {"message", "  "}}, "Invalid ticket id"},
      {"support_reply", {{"ticketId", "abc"}, {"message", " \n "}}, "Message is required"},
      {"support_create_ticket",
       {{"subject", "   "},
        {"message", "m"},
        {"contactEmail", ""},
        {"language", "en"},
        {"attachLog", true}},
       "Subject and message are required"},
      {"support_create_ticket",
       {{"subject", "s"},
        {"message", ""},
        {"contactEmail", ""},
        {"language", "en"},
        {"attachLog", false}},
       "Subject and message are required"},
      {"support_tickets", {{"page", -1}}, "invalid args `page` for command `support_tickets`: "},
      {"support_tickets", {{"page", 1.5}}, "invalid args `page` for command `support_tickets`: "},
      {"support_ticket_detail", json::object(),
       "invalid args `ticketId` for command `support_ticket_detail`: "},
      // Accepted ids go out (and fail here only because nothing listens).
      {"support_ticket_detail", {{"ticketId", id64}}, "Failed to call client API"},
      {"support_ticket_detail", {{"ticketId", " Ab_9-z "}}, "Failed to call client API"},
  };
  for (const auto& c : cases) {
    auto a = testing::call(c.command, c.args);
    ASSERT_FALSE(a.ok) << c.command << " " << c.args;
    EXPECT_TRUE(a.error.starts_with(c.error)) << c.command << " " << c.args << ": " << a.error;
  }
}

TEST(CreateTicket, AttachesTheLogTailOnlyWhenAsked) {
  testing::TempDir dir;
  ScopedEnv work("APP_WORK_DIR", dir.str().c_str());
  // The log exists in both rounds, which leaves the attachLog flag as the one thing that can
  // change what is sent.
  testing::write_file(dir.path() / "logs" / "kestrune_rCURRENT.log", "last line\n");
  // Answers the login with a session and any other request with a ticket, so the command can run
  // its whole course.
  testing::ScriptedServer srv([](const testing::SeenRequest& r) {
    if (r.target == "/private/login")
      return testing::ScriptedServer::json_reply(
          R"({"code":20000,"data":{"machine_session":"s"}})");
    return testing::ScriptedServer::json_reply(R"({"code":20000,"data":{"ticket_id":"t1"}})");
  });
  ScopedEnv url("SERVER_URL", srv.url().c_str());
  request_util::detail::reset_session();
  for (bool attach : {true, false}) {
    auto a = testing::call("support_create_ticket", {{"subject", "s"},
                                                     {"message", "m"},
                                                     {"contactEmail", ""},
                                                     {"language", "en"},
                                                     {"attachLog", attach}});
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value["data"]["ticket_id"], "t1");
    // The last request is the ticket, even in the first round, where a login can come before it.
    const auto sent = srv.requests().back();
    EXPECT_EQ(sent.target, "/private/support/create-ticket");
    // Without the flag the key is still sent, with an empty text as its value.
    EXPECT_EQ(json::parse(sent.body)["messageTail"], attach ? "last line\n" : "") << attach;
  }
  // The session came from this test's own server, so it is dropped before later tests talk to
  // another one.
  request_util::detail::reset_session();
}

// Runs the commands against a service process with its own database. The url member reads the
// address of svc, so svc must be declared before it. The session is reset on both sides of a test,
// because it belongs to the process and not to the fixture.
class SupportService : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path() / "logs");
    request_util::detail::reset_session();
  }
  void TearDown() override { request_util::detail::reset_session(); }
  // Checks that the command itself succeeded and hands back the service's reply. A refusal by the
  // service also counts as success here, so callers have to look at the code field. Going through
  // text gives an independent json value to index and compare.
  json ok(const std::string& name, const json& args) {
    auto a = testing::call(name, args);
    EXPECT_TRUE(a.ok) << name << ": " << a.error;
    return json::parse(a.value.dump());
  }
  testing::ServiceProcess svc;
  testing::TempDir dir;
  ScopedEnv work{"APP_WORK_DIR", dir.str().c_str()};
  ScopedEnv url{"SERVER_URL", svc.url().c_str()};
};

TEST_F(SupportService, ATicketFromCreationToClose) {
  testing::write_file(dir.path() / "logs" / "kestrune_rCURRENT.log",
                      "[12-16 07:00:00.000000] ERROR [x.cpp:1] boom\n");
  json created = ok("support_create_ticket", {{"subject", " Export stops "},
                                              {"message", "At 50%"},
                                              {"contactEmail", " me@example.test "},
                                              {"language", "de"},
                                              {"attachLog", true}});
  // Stops here on a refusal, since the rest of the test needs the new id.
  ASSERT_EQ(created["code"], 20000) << created;
  const std::string id = created["data"]["ticketId"];

  json list = ok("support_tickets", json::object());
  ASSERT_EQ(list["data"]["items"].size(), 1u);
  EXPECT_EQ(list["data"]["items"][0]["subject"], "Export stops");
  EXPECT_EQ(ok("support_summary", json::object())["data"]["byStatus"]["replied"], 0);

  // Staff answer through the service program, not through a command. It is given the database of
  // the running service, so the next summary must show the change: replied goes from 0 to 1.
  auto staff = testing::run(
      {KESTRUNE_SERVICE, "--db", svc.db_path().string(), "--reply-ticket", id, "Try again"});
  ASSERT_EQ(staff.status, 0) << staff.err;
  EXPECT_EQ(ok("support_summary", json::object())["data"]["byStatus"]["replied"], 1);

  // The padded id still finds the ticket, and the message arrives as "Thanks", so both are trimmed
  // before sending.
  EXPECT_EQ(ok("support_reply", {{"ticketId", " " + id + " "}, {"message", " Thanks \n"}})["code"],
            20000);
  json detail = ok("support_ticket_detail", {{"ticketId", id}});
  ASSERT_EQ(detail["code"], 20000) << detail;
  const json& m = detail["data"]["messages"];
  // The opening text, the staff answer and the customer's reply, in the order they were written.
  // The size is asserted because the lines below index up to 2.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0]["role"], "customer");
  EXPECT_EQ(m[1]["role"], "staff");
  EXPECT_EQ(m[1]["content"], "Try again");
  EXPECT_EQ(m[2]["content"], "Thanks");

  EXPECT_EQ(ok("support_close_ticket", {{"ticketId", id}})["code"], 20000);
  EXPECT_EQ(ok("support_ticket_detail", {{"ticketId", id}})["data"]["ticket"]["status"], "closed");
  // A reply from the service that is not success is still an answer, not an error.
  EXPECT_EQ(ok("support_ticket_detail", {{"ticketId", "unknown"}})["code"], 40400);
  auto unknown = testing::run(
      {KESTRUNE_SERVICE, "--db", svc.db_path().string(), "--reply-ticket", "nope", "x"});
  EXPECT_NE(unknown.status, 0);
}

// A missing page, null and 0 all become page 1. Page 3 is echoed although there are no tickets, so
// the number is not limited to existing pages.
TEST_F(SupportService, PageNumbers) {
  struct Case {
    json args;
    int page;
  } cases[] = {
      {json::object(), 1}, {{{"page", nullptr}}, 1}, {{{"page", 0}}, 1}, {{{"page", 3}}, 3}};
  for (const auto& c : cases) {
    json r = ok("support_tickets", c.args);
    EXPECT_EQ(r["data"]["page"], c.page) << c.args;
    EXPECT_EQ(r["data"]["limit"], 20);
  }
}

TEST_F(SupportService, AfterTheSessionWasReplacedEveryCommandAnswersTheReplacedReply) {
  // Shows that the service answers normally first, so the replies below come from the replaced
  // state and not from a broken connection.
  ASSERT_EQ(ok("support_summary", json::object())["code"], 20000);
  // The flag and the cleared token together form the replaced state. TearDown resets the session,
  // which keeps this state out of the next test.
  request_util::SESSION_REPLACED.store(true);
  request_util::set_session_token(std::nullopt);
  const json replaced = request_util::replaced_response();
  // The arguments are all valid, because a refused argument would end the call before the session
  // matters.
  const std::pair<const char*, json> calls[] = {
      {"support_summary", json::object()},
      {"support_tickets", json::object()},
      {"support_ticket_detail", {{"ticketId", "abc"}}},
      {"support_reply", {{"ticketId", "abc"}, {"message", "m"}}},
      {"support_close_ticket", {{"ticketId", "abc"}}},
      {"support_create_ticket",
       {{"subject", "s"},
        {"message", "m"},
        {"contactEmail", ""},
        {"language", "en"},
        {"attachLog", false}}},
  };
  for (const auto& [name, args] : calls) EXPECT_EQ(ok(name, args), replaced) << name;
}

}  // namespace
}  // namespace kestrune::support
