#include <algorithm>
#include <chrono>
#include <future>
#include <limits>
#include <thread>

#include "service_fixture.hpp"

namespace kestrune::service {
namespace {
using nlohmann::json;
using testing::Headers;

class Sessions : public testing::ServiceTest {
 protected:
  // A route that only answers a caller with a valid session.
  void add_routes(Context& c) override {
    c.router.add("GET", "/private/whoami", [&c](const Request& r) {
      auto caller = require_session(c, r);
      if (auto* refused = std::get_if<Response>(&caller)) return *refused;
      return ok({{"machine", std::get<Caller>(caller).client.machine_id}});
    });
  }
  int code(const testing::HttpReply& r) { return r.json()["code"].get<int>(); }

  // Logins sent together while the store's committing thread is held, so that their writes
  // queue up and commit as one group: each (peer, credential) from a thread of its own.
  std::vector<Response> logins_in_one_group(
      const std::vector<std::pair<std::string, std::string>>& logins) {
    std::promise<void> release;
    std::thread holder = hold_a_write(release);
    std::vector<std::future<Response>> sent;
    for (const auto& [peer, credential] : logins)
      sent.push_back(std::async(std::launch::async, [this, peer = peer, credential = credential] {
        return login_from(peer, credential);
      }));
    // Time for every login to read and queue its write behind the held one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    release.set_value();
    holder.join();
    std::vector<Response> answers;
    for (auto& f : sent) answers.push_back(f.get());
    return answers;
  }
  static std::string token_of(const Response& r) {
    return nlohmann::json::parse(r.body)["data"]["machine_session"].get<std::string>();
  }
};

TEST_P(Sessions, LoginGivesASessionThatLaterRequestsCarry) {
  std::string token = login();
  EXPECT_EQ(token.size(), 64u);
  auto r = get("/private/whoami", session_headers(token));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json(),
            json({{"code", 20000}, {"message", "ok"}, {"data", {{"machine", "machine-1"}}}}));
}

TEST_P(Sessions, RequestsWithoutAUsableSessionAreRefused) {
  std::string token = login();
  struct Case {
    const char* name;
    Headers headers;
    int code;
  } cases[] = {
      {"no session header", client_headers(), 40902},
      {"unknown token", session_headers(std::string(64, '0')), 40902},
      {"token of another machine", session_headers(token, "machine-2"), 40902},
      {"no client headers", {{"x-machine-session", token}}, 40001},
  };
  for (const auto& c : cases) {
    auto r = get("/private/whoami", c.headers);
    EXPECT_EQ(code(r), c.code) << c.name << ": " << r.body;
    EXPECT_FALSE(r.json()["message"].get<std::string>().empty()) << c.name;
  }
}

TEST_P(Sessions, ASecondLoginReplacesTheFirstSession) {
  std::string first = login();
  std::string second = login();
  EXPECT_NE(first, second);
  EXPECT_EQ(code(get("/private/whoami", session_headers(first))), 40901);
  EXPECT_EQ(code(get("/private/whoami", session_headers(second))), 20000);
  // Later logins, of an installation the service has read before, replace it alike.
  for (int i = 0; i < 3; ++i) {
    std::string next = login();
    EXPECT_EQ(code(get("/private/whoami", session_headers(second))), 40901) << i;
    EXPECT_EQ(code(get("/private/whoami", session_headers(next))), 20000) << i;
    second = next;
  }
  EXPECT_EQ(stored("SELECT logins FROM installations"), 5);
}

TEST_P(Sessions, ACredentialBelongsToOneMachine) {
  const std::string credential(64, 'b');
  login(credential, "machine-1");
  Headers h = client_headers("machine-2");
  h.emplace_back("x-installation-token", credential);
  auto r = post("/private/login", json::object(), h);
  EXPECT_EQ(code(r), 40903);
  // Hex case does not make it a different credential.
  std::string upper(64, 'B');
  h.back().second = upper;
  EXPECT_EQ(code(post("/private/login", json::object(), h)), 40903);
  // Its own machine still signs in with it, again and again.
  for (int i = 0; i < 2; ++i) {
    Headers own = client_headers("machine-1");
    own.emplace_back("x-installation-token", i ? upper : credential);
    auto again = post("/private/login", json::object(), own).json();
    EXPECT_EQ(again["code"], 20000) << i;
    EXPECT_EQ(code(get("/private/whoami",
                       session_headers(again["data"]["machine_session"], "machine-1"))),
              20000)
        << i;
  }
  // A malformed credential is refused without a message, with an error text.
  for (std::string bad : {std::string(63, 'a'), std::string(64, 'g'), std::string()}) {
    Headers m = client_headers();
    m.emplace_back("x-installation-token", bad);
    auto refused = post("/private/login", json::object(), m).json();
    EXPECT_EQ(refused["code"], 40903) << bad;
    EXPECT_TRUE(refused["error"].is_string());
  }
}

TEST_P(Sessions, AnExpiredSessionIsRejected) {
  config.session_lifetime = std::chrono::milliseconds(1);
  std::string token = login();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(code(get("/private/whoami", session_headers(token))), 40902);
}

TEST_P(Sessions, AReplacedTokenFromAnotherMachineOrPastItsTimeIsNoSession) {
  // Long enough for the first checks on a busy machine.
  config.session_lifetime = std::chrono::milliseconds(1000);
  std::string first = login();
  std::string second = login();
  // The replaced token from its own machine, in time: taken over.
  EXPECT_EQ(code(get("/private/whoami", session_headers(first))), 40901);
  // The same token sent with another machine's id is not that machine's session at all.
  EXPECT_EQ(code(get("/private/whoami", session_headers(first, "machine-2"))), 40902);
  // Past its time, a replaced token is just an expired one.
  const std::int64_t expired_at = now_ms() + config.session_lifetime.count();
  while (now_ms() <= expired_at) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(code(get("/private/whoami", session_headers(first))), 40902);
  EXPECT_EQ(code(get("/private/whoami", session_headers(second))), 40902);
}

TEST_P(Sessions, ALoginKeepsOnlyTheNewestReplacedSessions) {
  config.replaced_sessions_kept = 2;
  std::vector<std::string> tokens;
  for (int i = 0; i < 5; ++i) tokens.push_back(login());
  EXPECT_EQ(stored("SELECT COUNT(*) FROM sessions"), 3);
  const int expected[] = {40902, 40902, 40901, 40901, 20000};
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(code(get("/private/whoami", session_headers(tokens[i]))), expected[i]) << i;
}

TEST_P(Sessions, LoginsOfOneInstallationCommittedTogetherReplaceEachOther) {
  config.replaced_sessions_kept = 2;
  const std::string before = login();
  const std::vector<Response> answers =
      logins_in_one_group(std::vector(6, std::pair{std::string("10.0.0.1"), std::string(64, 'a')}));
  std::vector<int> codes;
  for (const Response& r : answers) {
    ASSERT_EQ(r.status, 200u) << r.body;
    codes.push_back(code(get("/private/whoami", session_headers(token_of(r)))));
  }
  // One of them is the current session, the two before it are kept as replaced, the rest
  // are gone, whichever order the group took them in.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<int>{20000, 40901, 40901, 40902, 40902, 40902}));
  EXPECT_EQ(code(get("/private/whoami", session_headers(before))), 40902);
  EXPECT_EQ(stored("SELECT COUNT(*) FROM sessions"), 3);
  EXPECT_EQ(stored("SELECT logins FROM installations"), 7);
  // A later login replaces the current one as ever.
  const std::string after = login();
  EXPECT_EQ(code(get("/private/whoami", session_headers(after))), 20000);
  EXPECT_EQ(stored("SELECT COUNT(*) FROM sessions WHERE login_no = 7"), 1);
}

TEST_P(Sessions, NewInstallationsCommittedTogetherDrawOnTheirAddressBudget) {
  config.new_installation_burst = 3;
  config.new_installation_interval = std::chrono::hours(1);
  std::vector<std::pair<std::string, std::string>> logins;
  for (char c : std::string("12345678")) logins.emplace_back("10.0.0.1", std::string(64, c));
  logins.emplace_back("10.0.0.2", std::string(64, 'e'));
  logins.emplace_back("10.0.0.2", std::string(64, 'e'));  // the same new credential twice
  const std::vector<Response> answers = logins_in_one_group(logins);
  int created = 0, refused = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    if (answers[i].status == 200u && json::parse(answers[i].body)["code"] == kOk) ++created;
    if (answers[i].status == 429u) {
      ++refused;
      // An hour from the time the login came in, which may be a few milliseconds before the
      // first login of the group took its unit: rounded up, one second more.
      ASSERT_EQ(answers[i].headers.size(), 1u);
      EXPECT_EQ(answers[i].headers[0].first, "Retry-After");
      const std::string& seconds = answers[i].headers[0].second;
      EXPECT_TRUE(seconds == "3600" || seconds == "3601") << seconds;
    }
  }
  EXPECT_EQ(created, 3);
  EXPECT_EQ(refused, 5);
  // Both logins of one credential are let in, and make one installation.
  EXPECT_EQ(json::parse(answers[8].body)["code"], kOk) << answers[8].body;
  EXPECT_EQ(json::parse(answers[9].body)["code"], kOk) << answers[9].body;
  EXPECT_EQ(stored("SELECT COUNT(*) FROM installations"), 4);
  EXPECT_EQ(stored("SELECT COUNT(*) FROM installations WHERE logins = 2"), 1);
  // What the group took is stored: the address stays spent, the other keeps its room.
  EXPECT_EQ(login_from("10.0.0.1", std::string(64, 'f')).status, 429u);
  EXPECT_EQ(json::parse(login_from("10.0.0.2", std::string(64, 'f')).body)["code"], kOk);
}

TEST_P(Sessions, LoginsSweepExpiredSessionsAndSpentBudgets) {
  config.session_lifetime = std::chrono::milliseconds(50);
  config.new_installation_interval = std::chrono::milliseconds(50);
  for (char c : std::string("abc"))
    ASSERT_EQ(login_from("10.0.0.1", std::string(64, c)).status, 200u);
  // On a slow machine a later of these logins may already have swept an earlier session.
  ASSERT_GE(stored("SELECT COUNT(*) FROM sessions"), 1);
  EXPECT_EQ(stored("SELECT COUNT(*) FROM login_budget"), 1);
  const std::int64_t all_expired = now_ms() + 200;  // three budget intervals and the lifetime
  while (now_ms() <= all_expired) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  config.session_lifetime = std::chrono::hours(1);
  config.new_installation_interval = std::chrono::hours(1);
  auto r = login_from("10.0.0.2", std::string(64, 'd'));
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::string token = json::parse(r.body)["data"]["machine_session"];
  // Only the new login's session and budget are left.
  EXPECT_EQ(stored("SELECT COUNT(*) FROM sessions"), 1);
  EXPECT_EQ(stored("SELECT COUNT(*) FROM login_budget"), 1);
  EXPECT_EQ(stored("SELECT COUNT(*) FROM login_budget WHERE peer = '10.0.0.2'"), 1);
  EXPECT_EQ(code(get("/private/whoami", session_headers(token))), 20000);
  // The installations themselves stay: their owners sign in again with the same credential.
  EXPECT_EQ(stored("SELECT COUNT(*) FROM installations"), 4);
}

TEST_P(Sessions, LoginsThatCreateInstallationsAreLimitedPerAddress) {
  config.new_installation_burst = 2;
  config.new_installation_interval = std::chrono::hours(1);
  EXPECT_EQ(login_from("10.0.0.1", std::string(64, 'a')).status, 200u);
  EXPECT_EQ(login_from("10.0.0.1", std::string(64, 'b')).status, 200u);
  Response refused = login_from("10.0.0.1", std::string(64, 'c'));
  EXPECT_EQ(refused.status, 429u);
  json body = json::parse(refused.body);
  EXPECT_EQ(body["code"], 42900);
  EXPECT_EQ(body["message"],
            "Too many new installations from this address. Please try again later.");
  EXPECT_EQ(body["data"], json::object());
  EXPECT_EQ(refused.headers,
            (std::vector<std::pair<std::string, std::string>>{{"Retry-After", "3600"}}));
  // Refusing it stored nothing and spent nothing: still refused.
  EXPECT_EQ(login_from("10.0.0.1", std::string(64, 'c')).status, 429u);
  // Known installations sign in from there as before, and other addresses have their own budget.
  EXPECT_EQ(login_from("10.0.0.1", std::string(64, 'a')).status, 200u);
  EXPECT_EQ(login_from("10.0.0.2", std::string(64, 'c')).status, 200u);
  EXPECT_EQ(stored("SELECT COUNT(*) FROM installations"), 3);
}

TEST_P(Sessions, TheBudgetForNewInstallationsRefills) {
  config.new_installation_burst = 1;
  config.new_installation_interval = std::chrono::milliseconds(300);
  EXPECT_EQ(login_from("10.0.0.1", std::string(64, 'a')).status, 200u);
  const std::int64_t refused_at = now_ms();
  ASSERT_EQ(login_from("10.0.0.1", std::string(64, 'b')).status, 429u);
  unsigned status = 0;
  while (now_ms() < refused_at + 5000 &&
         (status = login_from("10.0.0.1", std::string(64, 'b')).status) == 429u)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(status, 200u);
}

TEST_P(Sessions, UnknownPathsAndMethodsAnswerInTheEnvelope) {
  auto missing = get("/private/nothing-here");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["code"], 40400);
  auto wrong = get("/private/login");
  EXPECT_EQ(wrong.status, 405);
  auto bad_body = testing::http("POST", url("/private/login"), client_headers(),
                                std::string(17 * 1024 * 1024, 'x'));
  EXPECT_EQ(bad_body.status, 413);
}

TEST(Query, DecodesComponents) {
  EXPECT_EQ(parse_query("page=2&limit=20&q=a%20b+c&page=9&flag&=x"),
            (TextMap{{"page", "2"}, {"limit", "20"}, {"q", "a b c"}, {"flag", ""}, {"", "x"}}));
  EXPECT_EQ(url_decode("%zz%4"), "%zz%4");
}

// The reply envelope written out is byte for byte what dumping it as an object gives.
TEST(Reply, EnvelopeWrittenOutIsTheDumpOfItsObject) {
  struct Case {
    int code;
    std::string message;
    json data;
  };
  const Case cases[] = {
      {20000, "ok", json::object()},
      {40902, "Please sign in again", nullptr},
      {20000, "ok", {{"b", 1}, {"a", {1, -2, 3.5, "x"}}, {"c", {{"z", nullptr}, {"y", true}}}}},
      {40000, "say \"no\" \\ to\nthat\t\u0001", {{"text", "ünï 漢字 \"q\" 100%"}}},
      {-1, "", json::array()},
      // Bytes that are not UTF-8 come out replaced, in the message as in the data.
      {50000, "bad \xff byte", {{"k\xfe", "v\xc3"}}},
      {20000, "ok", {{"big", std::numeric_limits<std::uint64_t>::max()}}},
  };
  for (const Case& c : cases) {
    const Response shorter = Response::envelope(c.code, c.message, c.data, 409);
    const Response dumped =
        Response::json({{"code", c.code}, {"message", c.message}, {"data", c.data}}, 409);
    EXPECT_EQ(shorter.body, dumped.body) << c.message;
    EXPECT_EQ(shorter.status, 409u);
    EXPECT_EQ(shorter.content_type, dumped.content_type);
  }
}

// What the service keeps of the installations it has read stays bounded, and what it gives
// back is what was put in for that credential, never another's.
TEST(KnownInstallations, AnswerWhatWasRememberedOrNothing) {
  KnownInstallations known;
  constexpr int kMany = 200'000;
  for (int i = 0; i < kMany; ++i)
    known.remember("credential-" + std::to_string(i), {i, "machine-" + std::to_string(i)});
  int found = 0;
  for (int i = 0; i < kMany; ++i) {
    auto k = known.find("credential-" + std::to_string(i));
    if (!k) continue;
    ++found;
    EXPECT_EQ(k->id, i);
    EXPECT_EQ(k->machine_id, "machine-" + std::to_string(i));
  }
  EXPECT_GT(found, 0);
  EXPECT_LT(found, kMany) << "nothing was let go";
  EXPECT_TRUE(known.find("credential-" + std::to_string(kMany - 1))) << "the latest was let go";
  EXPECT_FALSE(known.find("never remembered"));
}

KESTRUNE_ON_BOTH_ENGINES(Sessions);

}  // namespace
}  // namespace kestrune::service
