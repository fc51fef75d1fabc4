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
};

TEST_F(Sessions, LoginGivesASessionThatLaterRequestsCarry) {
  std::string token = login();
  EXPECT_EQ(token.size(), 64u);
  auto r = get("/private/whoami", session_headers(token));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), json({{"code", 20000}, {"message", "ok"}, {"data", {{"machine", "machine-1"}}}}));
}

TEST_F(Sessions, RequestsWithoutAUsableSessionAreRefused) {
  std::string token = login();
  struct Case {
    const char* name;
    Headers headers;
    int code;
  } cases[] = {
      {"no session header", client_headers(), kSessionRejected},
      {"unknown token", session_headers(std::string(64, '0')), kSessionRejected},
      {"token of another machine", session_headers(token, "machine-2"), kSessionRejected},
      {"no client headers", {{"x-machine-session", token}}, kBadClient},
  };
  for (const auto& c : cases) {
    auto r = get("/private/whoami", c.headers);
    EXPECT_EQ(code(r), c.code) << c.name << ": " << r.body;
    EXPECT_FALSE(r.json()["message"].get<std::string>().empty()) << c.name;
  }
}

TEST_F(Sessions, ASecondLoginReplacesTheFirstSession) {
  std::string first = login();
  std::string second = login();
  EXPECT_NE(first, second);
  EXPECT_EQ(code(get("/private/whoami", session_headers(first))), kSessionReplaced);
  EXPECT_EQ(code(get("/private/whoami", session_headers(second))), kOk);
}

TEST_F(Sessions, ACredentialBelongsToOneMachine) {
  const std::string credential(64, 'b');
  login(credential, "machine-1");
  Headers h = client_headers("machine-2");
  h.emplace_back("x-installation-token", credential);
  auto r = post("/private/login", json::object(), h);
  EXPECT_EQ(code(r), kCredentialRejected);
  // Hex case does not make it a different credential.
  std::string upper(64, 'B');
  h.back().second = upper;
  EXPECT_EQ(code(post("/private/login", json::object(), h)), kCredentialRejected);
  // A malformed credential is refused without a message, with an error text.
  for (std::string bad : {std::string(63, 'a'), std::string(64, 'g'), std::string()}) {
    Headers m = client_headers();
    m.emplace_back("x-installation-token", bad);
    auto refused = post("/private/login", json::object(), m).json();
    EXPECT_EQ(refused["code"], kCredentialRejected) << bad;
    EXPECT_TRUE(refused["error"].is_string());
  }
}

TEST_F(Sessions, AnExpiredSessionIsRejected) {
  config.session_lifetime = std::chrono::milliseconds(1);
  std::string token = login();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(code(get("/private/whoami", session_headers(token))), kSessionRejected);
}

TEST_F(Sessions, UnknownPathsAndMethodsAnswerInTheEnvelope) {
  auto missing = get("/private/nothing-here");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["code"], 40400);
  auto wrong = get("/private/login");
  EXPECT_EQ(wrong.status, 405);
  auto bad_body = testing::http("POST", url("/private/login"), client_headers(), std::string(17 * 1024 * 1024, 'x'));
  EXPECT_EQ(bad_body.status, 413);
}

TEST(Query, DecodesComponents) {
  EXPECT_EQ(parse_query("page=2&limit=20&q=a%20b+c&page=9&flag&=x"),
            (std::map<std::string, std::string>{{"page", "2"}, {"limit", "20"}, {"q", "a b c"}, {"flag", ""}, {"", "x"}}));
  EXPECT_EQ(url_decode("%zz%4"), "%zz%4");
}

}  // namespace
}  // namespace kestrune::service
