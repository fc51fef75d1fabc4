// Texts the store cannot keep whole (a NUL byte, bytes that are not UTF-8) get the same
// answer on both engines: refused with a reply code and a message, nothing stored.
#include "service_fixture.hpp"

namespace kestrune::service {
namespace {
using nlohmann::json;
using testing::Headers;

// Holds the text rule at three levels: the storable_text check alone, statements run through the
// store, and requests sent over HTTP. The last two run on both engines and end by counting rows,
// so a refusal that had still written something fails as well.
class Texts : public testing::ServiceTest {};

// Past the NUL row, each refused text breaks UTF-8 in its own way: C0 AF and E0 80 AF spell U+002F
// in too many bytes, ED A0 80 is U+D800, and F4 90 80 80 is U+110000, one past the accepted F4 8F
// BF BF.
TEST(StorableText, AcceptsUtf8WithoutNulOnly) {
  struct Case {
    const char* name;
    // Keeps its own length: a plain "a\0b" literal would end at the NUL and arrive here as the
    // storable "a".
    std::string text;
    bool storable;
  } cases[] = {
      {"empty", "", true},
      {"ASCII", "Export fails", true},
      {"two, three and four bytes", "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x8e\xac", true},
      {"highest code point", "\xf4\x8f\xbf\xbf", true},
      {"NUL", std::string("a\0b", 3), false},
      {"lone continuation byte", "a\x80", false},
      {"Latin-1 byte", "caf\xe9", false},
      {"overlong slash", "\xc0\xaf", false},
      {"overlong three bytes", "\xe0\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"past U+10FFFF", "\xf4\x90\x80\x80", false},
      {"cut short", "\xe2\x82", false},
      {"0xFF", "\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(storable_text(c.text), c.storable) << c.name;
}

TEST_P(Texts, TheStoreRefusesThemOnEitherEngine) {
  for (const std::string& bad : {std::string("cut\0here", 8), std::string("caf\xe9")}) {
    EXPECT_THROW(db->write([&](Tx& tx) {
      tx.run("INSERT INTO login_budget (peer, next_ms) VALUES (?, 0)", {bad});
    }),
                 UnstorableText);
    // A lookup has to throw too, although it stores nothing; a count of 0 would pass the text off
    // as merely absent.
    EXPECT_THROW(db->read_one("SELECT COUNT(*) FROM login_budget WHERE peer = ?", {bad}),
                 UnstorableText);
  }
  EXPECT_EQ(stored("SELECT COUNT(*) FROM login_budget"), 0);
}

TEST_P(Texts, RequestsCarryingThemAreRefusedAlike) {
  const std::string token = login();
  const Headers session = session_headers(token);
  // Replaces a header the session already has; a name not among them leaves the copy unchanged.
  auto with_header = [&](const std::string& name, const std::string& value) {
    Headers h = session;
    for (auto& [k, v] : h)
      if (k == name) v = value;
    return h;
  };
  // The unused installation token matters: had this login been accepted, it would show as a second
  // row in installations.
  Headers new_machine = client_headers("caf\xe9");
  new_machine.emplace_back("x-installation-token", std::string(64, 'e'));
  // The raw string keeps the escape as six ASCII characters, so the body is valid JSON and the NUL
  // appears only once it is parsed.
  const std::string nul = R"("a\u0000b")";
  struct Case {
    const char* name;
    std::string path;
    Headers headers;
    std::string body;
    int code;
  } cases[] = {
      {"subject with NUL", "/private/support/create-ticket", session,
       R"({"subject": )" + nul + R"(, "message": "m"})", kBadRequest},
      {"log excerpt with NUL", "/private/support/create-ticket", session,
       R"({"subject": "s", "message": "m", "messageTail": )" + nul + "}", kBadRequest},
      {"report item with NUL", "/private/report_feature_usage", session,
       R"({"items": [{"category": "mode", "count": 1, "date": "2026-12-01", "fail_count": 0, "feature": )" +
           nul + R"(, "platform": "", "success_count": 1}]})",
       kBadRequest},
      {"key with NUL", "/private/report_task_failure", session, R"({"items": [], "x\u0000": 1})",
       kBadRequest},
      {"login from a machine id in Latin-1", "/private/login", new_machine, "{}", kBadClient},
      {"client version in Latin-1", "/private/support/tickets",
       with_header("x-client-version", "0.1\xe9"), "{}", kBadClient},
      {"ticket id with NUL", "/private/support/detail?ticketId=ab%00cd", session, "{}",
       kBadRequest},
      {"ticket id in Latin-1", "/private/support/detail?ticketId=caf%E9", session, "{}",
       kBadRequest},
  };
  for (const auto& c : cases) {
    auto r = testing::http("POST", url(c.path), c.headers, c.body);
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    // With exceptions off, a malformed reply becomes a discarded value, which the next check
    // reports with its case name.
    json j = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << c.name << ": " << r.body;
    EXPECT_EQ(j["code"], c.code) << c.name << ": " << r.body;
    EXPECT_TRUE(j["message"].is_string() && !j["message"].get<std::string>().empty()) << c.name;
  }
  EXPECT_EQ(stored("SELECT COUNT(*) FROM support_tickets"), 0);
  EXPECT_EQ(stored("SELECT COUNT(*) FROM usage_reports"), 0);
  // The one row comes from login() at the top.
  EXPECT_EQ(stored("SELECT COUNT(*) FROM installations"), 1);
  // The same requests with plain text are taken.
  EXPECT_EQ(
      post("/private/support/create-ticket", {{"subject", "s\xc3\xbc"}, {"message", "m"}}, session)
          .json()["code"],
      kOk);
  EXPECT_EQ(stored("SELECT COUNT(*) FROM support_tickets"), 1);
}

KESTRUNE_ON_BOTH_ENGINES(Texts);

}  // namespace
}  // namespace kestrune::service
