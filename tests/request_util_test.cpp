/*
 * Checks the client side of an HTTP API with a machine session, from single values up to whole
 * exchanges with a server. The first tests run tables of input through the helpers for environment
 * values, headers, bodies, codes and status texts. The Api tests then send requests: without a
 * session, a login at /private/login comes first, and its token goes with the request that
 * follows. The other end is either a scripted server or a service process. The session, the
 * environment and the HTTP client are shared by the whole process, so tests must reset what they
 * change.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>

#include "commands.hpp"
#include "main.hpp"
#include "request_util.hpp"
#include "runner_support.hpp"
#include "runtime_err.hpp"
#include "storage.hpp"
#include "support/api_test_support.hpp"
#include "support/service_process.hpp"
#include "support/test_support.hpp"

namespace kestrune::request_util {
namespace {
namespace fs = std::filesystem;
using testing::LogCapture;
using testing::run_sync;
using testing::ScopedEnv;
using testing::ScriptedServer;
using testing::SeenRequest;

// All trailing slashes go, so "///" becomes empty. An empty value is a setting of its own and does
// not bring back the default; an unset variable or one that is not valid UTF-8 does.
TEST(ServerUrl, FromTheEnvironmentWithoutTrailingSlashes) {
  struct Case {
    const char* value;
    std::string expected;
  } cases[] = {
      {"https://api.example.test///", "https://api.example.test"},
      {"http://127.0.0.1:9/base/", "http://127.0.0.1:9/base"},
      {"", ""},
      {"///", ""},
      {"\xff\xfe", KESTRUNE_DEFAULT_SERVER_URL},
      {nullptr, KESTRUNE_DEFAULT_SERVER_URL},
  };
  for (const auto& c : cases) {
    ScopedEnv env("SERVER_URL", c.value);
    // A null pointer must not be streamed as text, hence the substitute.
    EXPECT_EQ(server_url(), c.expected) << (c.value ? c.value : "(unset)");
  }
}

// Spaces are kept here; they are trimmed later, when the name becomes a header value. The lone
// byte C3 begins a UTF-8 sequence without finishing it, so the default is used, as for an unset
// variable.
TEST(AppName, VerbatimOrTheDefault) {
  struct Case {
    const char* value;
    std::string expected;
  } cases[] = {{"Custom", "Custom"},
               {"", ""},
               {"  spaced  ", "  spaced  "},
               {"\xc3", "Kestrune"},
               {nullptr, "Kestrune"}};
  for (const auto& c : cases) {
    ScopedEnv env("APP_NAME", c.value);
    EXPECT_EQ(app_name(), c.expected) << (c.value ? c.value : "(unset)");
  }
}

// Trimming comes before the check, so a newline at the end is removed and accepted while one in
// the middle is refused. Tab is the one control character allowed inside a value, and bytes above
// 7F pass unchanged.
TEST(HeaderCheck, TrimsAndRefusesControlCharacters) {
  struct Case {
    std::string value;
    // No value means refused; an empty string is a valid header value.
    std::optional<std::string> sent;
  } cases[] = {
      {"  Kestrune  ", "Kestrune"},
      {"a\tb", "a\tb"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"", ""},
      {"line\nbreak", std::nullopt},
      {"nul" + std::string(1, '\0') + "x", std::nullopt},
      {"del\x7f", std::nullopt},
      {"esc\x1b", std::nullopt},
      {"trailing newline\n", "trailing newline"},
  };
  // PrintToString escapes the control characters, so a failing case stays readable in the output.
  for (const auto& c : cases)
    EXPECT_EQ(detail::checked_header(c.value), c.sent) << ::testing::PrintToString(c.value);
}

// A byte order mark wins over the declared charset: EF BB BF marked as latin1 is still read as
// UTF-8, and the mark is removed. An unknown charset or a malformed content type falls back to
// UTF-8. Input that cannot be decoded becomes U+FFFD, bytes EF BF BD; in the last case that is the
// lone surrogate D800.
TEST(DecodeBody, CharsetAndByteOrderMarks) {
  struct Case {
    std::optional<std::string> content_type;
    // The UTF-16 samples are built with an explicit length because they contain zero bytes, at
    // which a plain literal would end.
    std::string bytes, text;
  } cases[] = {
      {"application/json", "{\"a\":\"\xc3\xa9\"}", "{\"a\":\"\xc3\xa9\"}"},
      {"application/json; charset=ISO-8859-1", "\xe9", "\xc3\xa9"},
      {"application/json;charset=\"windows-1252\"", "\x80", "\xe2\x82\xac"},
      {"text/plain; charset=shift_jis", "\x82\xa0", "\xe3\x81\x82"},
      {"application/json; charset=no-such-thing", "\xc3\xa9", "\xc3\xa9"},
      {"not a media type; charset=latin1", "\xc3\xa9", "\xc3\xa9"},
      {"application/json; charset=latin1\x01", "\xc3\xa9", "\xc3\xa9"},
      {std::nullopt, "ok\xff", "ok\xef\xbf\xbd"},
      {"application/json; charset=latin1", "\xef\xbb\xbf{}", "{}"},
      {"application/json", std::string("\xff\xfe{\0}\0", 6), "{}"},
      {"application/json; charset=utf-8", std::string("\xfe\xff\0{\0}", 6), "{}"},
      {"application/json; charset=utf-16le", std::string("{\0\0\xd8", 4), "{\xef\xbf\xbd"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::decode_body(c.content_type, c.bytes), c.text)
        << c.content_type.value_or("(none)");
}

// The JSON type counts, not just the value: 20000.0 and "20000" are refused. 9223372036854775807
// is the largest signed 64-bit integer; one more no longer fits and gives no code instead of
// wrapping to a negative one. A body that is not an object gives no code either.
TEST(ReplyCode, OnlySigned64BitIntegers) {
  struct Case {
    const char* body;
    std::optional<std::int64_t> code;
  } cases[] = {
      {R"({"code":20000})", 20000},
      {R"({"code":-5})", -5},
      {R"({"code":"20000"})", {}},
      {R"({"code":20000.0})", {}},
      {R"({"code":9223372036854775807})", INT64_MAX},
      {R"({"code":9223372036854775808})", {}},
      {R"({"message":"x"})", {}},
      {R"([20000])", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::reply_code(json::parse(c.body)), c.code) << c.body;
}

// Codes without a standard phrase still show their number, including 0, so that a log line can be
// built for whatever a server sends.
TEST(StatusText, StandardPhraseOrUnknown) {
  const std::pair<long, const char*> cases[] = {
      {200, "200 OK"},
      {404, "404 Not Found"},
      {207, "207 Multi-Status"},
      {416, "416 Range Not Satisfiable"},
      {423, "423 Locked"},
      {500, "500 Internal Server Error"},
      {507, "507 Insufficient Storage"},
      {599, "599 <unknown status code>"},
      {477, "477 <unknown status code>"},
      {0, "0 <unknown status code>"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text);
}

// A signed-out client with its own work directory.
class Api : public ::testing::Test {
 protected:
  void SetUp() override {
    // The state file with the stored credential is kept in this folder, so it has to exist before
    // a test signs in.
    fs::create_directories(dir.path() / "data");
    work.emplace("APP_WORK_DIR", dir.str().c_str());
    // The session outlives a single test, so one left by an earlier test would suppress the login
    // that these tests count.
    detail::reset_session();
  }
  // A test may end with its session marked as replaced, which would stop the requests of later
  // tests.
  void TearDown() override { detail::reset_session(); }
  void use(const std::string& url) {
    // The old override is destroyed before the new one is made, so two of them do not overlap on
    // SERVER_URL.
    server.reset();
    server.emplace("SERVER_URL", url.c_str());
  }
  static json summary() {
    return run_sync(request("GET", "/private/support/summary", json::object()));
  }
  // Runs the task to its end and turns its RunTimeError into text that can be compared. A task
  // that succeeds gives "(no error)", so an expected failure that did not happen shows up as a
  // plain mismatch. Other exception types pass through and fail the test.
  template <class T>
  static std::string failure(boost::asio::awaitable<T> task) {
    try {
      run_sync(std::move(task));
    } catch (const RunTimeError& e) {
      return e.what();
    }
    return "(no error)";
  }
  std::optional<std::string> stored_credential() {
    return storage::get_item("installation_token_v1");
  }

  // Declared before the overrides and so destroyed after them: APP_WORK_DIR does not outlive its
  // override while pointing at a deleted folder.
  testing::TempDir dir;
  std::optional<ScopedEnv> work, server;
};

// A server that signs in with a fixed token and answers everything else with `other`.
std::string login_then(const SeenRequest& r, const std::string& other) {
  // The login is answered here whatever `other` holds, which is why callers that use this for the
  // login alone can pass an empty string.
  if (r.target == "/private/login")
    return ScriptedServer::json_reply(
        R"({"code":20000,"data":{"machine_session":"tok-1"},"message":"ok"})");
  return ScriptedServer::json_reply(other);
}

TEST_F(Api, InstallationCredentialIsKeptGeneratedOrReplaced) {
  // 60 + 4 = 64 hex digits in mixed case, the form that is accepted. A credential generated by the
  // code has lower-case digits.
  const std::string upper = std::string(60, 'A') + "09fF";
  struct Case {
    std::optional<std::string> stored;
    bool kept;  // the stored value is used (trimmed) and the store is left alone
    // Not simply the opposite of `kept`: a missing credential is replaced without a warning, a
    // malformed one with a warning.
    bool warned;
  } cases[] = {
      {upper + "\n", true, false},         {"  " + upper, true, false},
      {std::nullopt, false, false},        {std::string(63, 'a'), false, true},
      {std::string(65, 'a'), false, true}, {std::string(63, 'a') + "g", false, true},
  };
  for (const auto& c : cases) {
    // Each case starts without a state file, or the credential generated in the previous pass
    // would be found.
    fs::remove(dir.path() / "data" / "app_state.json");
    if (c.stored) storage::set_item("installation_token_v1", *c.stored);
    LogCapture log;
    std::string token = installation_token();
    if (c.kept) {
      EXPECT_EQ(token, upper);
      // The store still holds the untrimmed text; trimming applies to the returned value alone.
      EXPECT_EQ(stored_credential(), c.stored);
    } else {
      EXPECT_EQ(token.size(), 64u);
      EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
      EXPECT_EQ(stored_credential(), token);
      EXPECT_EQ(installation_token(), token) << "a second call reuses the stored credential";
    }
    EXPECT_EQ(
        log.count_containing("Discarding malformed installation credential from local storage"),
        c.warned ? 1 : 0)
        << c.stored.value_or("(none)");
  }
}

TEST_F(Api, CredentialThatCannotBeStoredFailsTheLogin) {
  // With a plain file in place of the folder, the state file cannot be written, whatever the
  // user's rights.
  fs::remove_all(dir.path() / "data");
  testing::write_file(dir.path() / "data", "a file where the folder should be");
  LogCapture log;
  ScriptedServer srv([](const SeenRequest& r) { return login_then(r, "{}"); });
  use(srv.url());
  EXPECT_EQ(failure(ensure_session()), "Failed to persist installation credential");
  // The credential has to be stored before it is sent. Otherwise the server could know one that
  // this installation has lost by its next start.
  EXPECT_EQ(srv.requests().size(), 0u);
  EXPECT_EQ(log.count_containing("Failed to persist installation credential: "), 1);
}

TEST_F(Api, SignsInOnceAgainstTheServiceAndKeepsSecretsOutOfTheLog) {
  testing::ServiceProcess svc;
  // The extra slashes check that the address is also cleaned up when real requests are built from
  // it.
  use(svc.url() + "///");
  LogCapture log;
  json first = summary();
  EXPECT_EQ(first["code"], 20000) << first;
  auto token = session_token();
  ASSERT_TRUE(token);
  EXPECT_EQ(summary()["code"], 20000);
  EXPECT_EQ(session_token(), token) << "the second request reuses the session";
  EXPECT_EQ(log.count_containing("Machine session established"), 1);
  // Taken after the login and two requests, so the search covers the log lines of both steps.
  const std::string all = log.dump();
  EXPECT_EQ(all.find(*token), std::string::npos);
  EXPECT_EQ(all.find(*stored_credential()), std::string::npos);
}

TEST_F(Api, SendsTheClientHeadersAndTheBody) {
  ScriptedServer srv([](const SeenRequest& r) { return login_then(r, R"({"code":20000})"); });
  use(srv.url());
  ScopedEnv name("APP_NAME", "  Spaced Name ");
  // The keys are given as z, a and d, c, but the body goes out sorted at both levels, as the
  // comparison below shows.
  run_sync(request("POST", "/private/x?a=1&b=two", json{{"z", 1}, {"a", {{"d", 2}, {"c", 3}}}}));
  // A GET has no body: its JSON argument must be dropped, together with the content type.
  run_sync(request("GET", "/private/y", json{{"ignored", true}}));
  auto seen = srv.requests();
  // One login and two requests; the second request does not sign in again.
  ASSERT_EQ(seen.size(), 3u);
  // Collects the names in their stored order, so the comparisons below check the order and the
  // absence of further x- headers as well.
  const auto names = [](const SeenRequest& r) {
    std::vector<std::string> out;
    for (const auto& [n, v] : r.headers)
      if (n.starts_with("x-")) out.push_back(n);
    return out;
  };
  using V = std::vector<std::string>;
  // The login is where the installation credential is sent. Later requests carry the session token
  // in its place.
  EXPECT_EQ(names(seen[0]), (V{"x-client-protocol", "x-platform", "x-machine-id", "x-app-id",
                               "x-client-version", "x-installation-token"}));
  EXPECT_EQ(*seen[0].header("x-installation-token"), *stored_credential());
  EXPECT_EQ(seen[0].body, "{}");
  EXPECT_EQ(*seen[0].header("x-client-protocol"), "2");
  EXPECT_EQ(*seen[0].header("x-platform"), "linux-x64");
  EXPECT_EQ(*seen[0].header("x-machine-id"), machine_id());
  EXPECT_EQ(*seen[0].header("x-app-id"), "Spaced Name");
  EXPECT_EQ(*seen[0].header("x-client-version"), app_version());

  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/private/x?a=1&b=two");
  EXPECT_EQ(names(seen[1]), (V{"x-client-protocol", "x-platform", "x-machine-id", "x-app-id",
                               "x-client-version", "x-machine-session"}));
  EXPECT_EQ(*seen[1].header("x-machine-session"), "tok-1");
  EXPECT_EQ(*seen[1].header("content-type"), "application/json");
  EXPECT_EQ(seen[1].body, R"({"a":{"c":3,"d":2},"z":1})");
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_TRUE(seen[2].body.empty());
  EXPECT_EQ(seen[2].header("content-type"), nullptr);
}

TEST_F(Api, BadHeaderValuesStopTheRequest) {
  ScriptedServer srv([](const SeenRequest& r) { return login_then(r, R"({"code":20000})"); });
  use(srv.url());
  {
    // The line break sits inside the name, so trimming does not remove it.
    ScopedEnv name("APP_NAME", "two\nlines");
    EXPECT_EQ(failure(request("GET", "/private/y", json::object())), "Invalid client API header");
  }
  // The same header goes with the login, so the bad name stops even that.
  EXPECT_EQ(srv.requests().size(), 0u);
  ScopedEnv tab("APP_NAME", "a\tb");
  run_sync(request("GET", "/private/y", json::object()));
  // Request 0 is the login and request 1 the GET, as the session was not yet held.
  ASSERT_EQ(srv.requests().size(), 2u);
  EXPECT_EQ(*srv.requests()[1].header("x-app-id"), "a\tb");
}

TEST_F(Api, AnEmptyAppNameIsSentAsAnEmptyHeader) {
  ScriptedServer srv([](const SeenRequest& r) { return login_then(r, R"({"code":20000})"); });
  use(srv.url());
  ScopedEnv empty("APP_NAME", "");
  run_sync(request("GET", "/private/y", json::object()));
  ASSERT_EQ(srv.requests().size(), 2u);
  // An absent header gives a null pointer, so this tells "sent empty" from "not sent", and it must
  // hold before the value is read.
  ASSERT_NE(srv.requests()[1].header("x-app-id"), nullptr);
  EXPECT_EQ(*srv.requests()[1].header("x-app-id"), "");
}

// The caller gets a short fixed error while the log gets the code and the message. Code 40903 has
// an error of its own. The text comes from "message", or from "error" if there is no message; a
// message that is not a string gives "Unknown error" without a look at "error". A code that is not
// an integer is logged as -1.
TEST_F(Api, LoginRepliesWithoutAUsableSession) {
  struct Case {
    std::string reply;
    int status;
    std::string error;
    std::string logged;
  } cases[] = {
      {R"({"code":20000,"data":{"machine_session":""}})", 200,
       "Login response did not include a machine session",
       "Login response did not include a machine session"},
      {R"({"code":20000,"data":{"machine_session":7}})", 200,
       "Login response did not include a machine session",
       "Login response did not include a machine session"},
      {R"({"code":20000})", 200, "Login response did not include a machine session",
       "Login response did not include a machine session"},
      {R"({"code":40903,"error":"credential unknown"})", 200, "INSTALLATION_CREDENTIAL_REJECTED",
       "Login failed: code=40903, message=credential unknown"},
      {R"({"code":40001,"message":42,"error":"ignored"})", 200, "Failed to login",
       "Login failed: code=40001, message=Unknown error"},
      {R"({"code":"20000","data":{"machine_session":"t"}})", 200, "Failed to login",
       "Login failed: code=-1, message=Unknown error"},
      {R"({"code":50000,"message":"down"})", 500, "Failed to login",
       "Login failed: code=50000, message=down"},
  };
  for (const auto& c : cases) {
    // Without this the later cases would depend on what the previous reply left behind.
    detail::reset_session();
    ScriptedServer srv([&](const SeenRequest&) {
      return ScriptedServer::json_reply(c.reply, c.status,
                                        c.status == 200 ? "OK" : "Internal Server Error");
    });
    use(srv.url());
    LogCapture log;
    EXPECT_EQ(failure(request("GET", "/private/support/summary", json::object())), c.error)
        << c.reply;
    EXPECT_EQ(log.count_containing(c.logged), 1) << c.reply << "\n" << log.dump();
    EXPECT_FALSE(session_token());
    EXPECT_EQ(srv.requests().size(), 1u) << "only the login was sent";
    // Even code 40903, which rejects the credential, must not delete or replace it: the stored
    // value is still the one that was sent.
    const auto credential = stored_credential();
    EXPECT_EQ(*srv.requests()[0].header("x-installation-token"), credential)
        << "the credential stays";
  }
}

TEST_F(Api, RepliesThatAreNotJsonOrNeverComplete) {
  // The page has 413 characters. The log is expected to show 6 + 294 = 300 of them, so the body is
  // cut there.
  const std::string html = "<html>" + std::string(400, 'h') + "</html>";
  struct Case {
    const char* name;
    std::function<std::string()> raw;
    std::string error;
    std::string logged;
  } cases[] = {
      {"html", [&] { return ScriptedServer::json_reply(html, 200, "OK", "text/html"); },
       "Failed to parse client API response",
       "Client API response was not JSON for /private/y: status=200 OK, body=\"<html>" +
           std::string(294, 'h') + "\","},
      {"empty", [] { return ScriptedServer::json_reply(""); },
       "Failed to parse client API response", "body=\"\", error="},
      {"truncated",
       [] {
         // Promises 100 bytes but sends 8 and closes. This counts as a reply that cannot be
         // parsed, with an empty body in the log, and not as a failed call.
         return std::string(
             "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"code\":");
       },
       "Failed to parse client API response", "body=\"\", error="},
      {"closed without a reply", [] { return std::string(); }, "Failed to call client API",
       "Client API request failed for /private/y: "},
  };
  for (const auto& c : cases) {
    detail::reset_session();
    ScriptedServer srv([&](const SeenRequest& r) {
      // The login gets a proper answer, so the failure belongs to the request that follows it.
      return r.target == "/private/login" ? login_then(r, "") : c.raw();
    });
    use(srv.url());
    LogCapture log;
    EXPECT_EQ(failure(request("GET", "/private/y", json::object())), c.error) << c.name;
    EXPECT_EQ(log.count_containing(c.logged), 1) << c.name << "\n" << log.dump();
  }
}

TEST_F(Api, AStalledReplyTimesOut) {
  // The reply is held back until the client has given up (bounded, so a broken client
  // cannot hang the test).
  std::promise<void> gave_up;
  // A shared_future can be copied into the handler, which a plain future could not.
  std::shared_future<void> released = gave_up.get_future().share();
  ScriptedServer srv([released](const SeenRequest& r) {
    if (r.target == "/private/login") return login_then(r, "");
    released.wait_for(std::chrono::seconds(20));
    return ScriptedServer::json_reply(R"({"code":20000})");
  });
  use(srv.url());
  // The HTTP client is shared by the whole process, so its limits are put back after the stalled
  // call.
  auto saved = http_client().timeouts();
  http_client().set_timeouts({std::chrono::milliseconds(500), std::chrono::milliseconds(300)});
  LogCapture log;
  // Signing in first leaves the stalled request as the one thing that can time out.
  run_sync(ensure_session());
  EXPECT_EQ(failure(request("GET", "/private/y", json::object())), "Failed to call client API");
  // Releases the handler, which would otherwise keep waiting for up to its 20 seconds.
  gave_up.set_value();
  http_client().set_timeouts(saved);
  EXPECT_EQ(log.count_containing("Client API request failed for /private/y: Timeout was reached"),
            1)
      << log.dump();
}

TEST_F(Api, NothingListeningIsATransportFailure) {
  use("http://127.0.0.1:9");
  // A login that cannot connect gives the same error as a request whose connection closes without
  // a reply.
  EXPECT_EQ(failure(ensure_session()), "Failed to call client API");
  EXPECT_FALSE(session_token());
}

TEST_F(Api, AnErrorStatusWithAJsonBodyIsAnOrdinaryReply) {
  ScriptedServer srv([](const SeenRequest& r) {
    if (r.target == "/private/login") return login_then(r, "");
    return ScriptedServer::json_reply(R"({"code":50000,"message":"broken"})", 500,
                                      "Internal Server Error");
  });
  use(srv.url());
  LogCapture log;
  // The body is returned unchanged and nothing is thrown, so callers have to look at "code". The
  // HTTP status appears in the log alone.
  EXPECT_EQ(summary(), json({{"code", 50000}, {"message", "broken"}}));
  EXPECT_EQ(log.count_containing("Client API request rejected for /private/support/summary: "
                                 "status=500 Internal Server Error, "
                                 "code=50000"),
            1)
      << log.dump();
}

// Another copy of the application signing in with this installation's credential.
void login_elsewhere(const std::string& base, const std::string& credential) {
  // Goes straight to the HTTP client, past the session handling, so this process keeps its old
  // token and learns of the other login from the next reply.
  http_client().perform("POST", base + "/private/login",
                        {{"x-client-protocol", "2"},
                         {"x-platform", "linux-x64"},
                         {"x-machine-id", machine_id()},
                         {"x-app-id", "Kestrune"},
                         {"x-client-version", "other"},
                         {"x-installation-token", credential},
                         {"Content-Type", "application/json"}},
                        std::string("{}"));
}

TEST_F(Api, AReplacedSessionStaysReplacedWithoutFurtherTraffic) {
  testing::ServiceProcess svc;
  use(svc.url());
  // Signs in first, which also creates the stored credential that the second login needs.
  ASSERT_EQ(summary()["code"], 20000);
  login_elsewhere(svc.url(), *stored_credential());
  LogCapture log;
  EXPECT_EQ(summary(), replaced_response());
  EXPECT_EQ(log.count_containing("Machine session was replaced by another application instance"),
            1);
  // The flag and the dropped token go together: the missing token alone would lead to a new login,
  // which would in turn push out the other copy.
  EXPECT_TRUE(SESSION_REPLACED.load());
  EXPECT_FALSE(session_token());
  EXPECT_EQ(replaced_response()["code"], 40901);
  EXPECT_EQ(replaced_response()["data"], json::object());

  // From now on nothing reaches any server.
  ScriptedServer counting(
      [](const SeenRequest&) { return ScriptedServer::json_reply(R"({"code":20000})"); });
  // The state belongs to the process and not to an address, so a server that would accept the
  // request is not contacted either.
  use(counting.url());
  EXPECT_EQ(summary(), replaced_response());
  // The two entry points report it differently: a request returns the replacement reply, while
  // ensure_session throws.
  EXPECT_EQ(failure(ensure_session()), "MACHINE_SESSION_REPLACED");
  EXPECT_EQ(counting.requests().size(), 0u);
}

TEST_F(Api, ARejectedSessionLogsInAgainAndResends) {
  testing::ServiceProcess svc;
  use(svc.url());
  // The service did not issue this token, so the first request goes out without a login and is
  // rejected.
  set_session_token("stale-token");
  LogCapture log;
  // The caller sees just the reply to the second attempt.
  EXPECT_EQ(summary()["code"], 20000);
  EXPECT_EQ(
      log.count_containing("Session not accepted for /private/support/summary; logging in again"),
      1)
      << log.dump();
  EXPECT_EQ(log.count_containing("Machine session established"), 1);
  ASSERT_TRUE(session_token());
  EXPECT_NE(*session_token(), "stale-token");
}

// The first rejection causes one login and one resend; the reply to the resend is final. That
// includes 40901, which at this point neither sets the replaced flag nor drops the new token.
TEST_F(Api, ASecondRejectionIsReturnedAsItIs) {
  for (const char* second :
       {R"({"code":40902,"message":"again"})", R"({"code":40901,"message":"gone"})"}) {
    detail::reset_session();
    set_session_token("stale");
    // The handler adds to this while the test runs, so it is atomic. The first summary request
    // gets 40902, the next one `second`.
    std::atomic<int> seen{0};
    ScriptedServer srv([&](const SeenRequest& r) {
      if (r.target == "/private/login") return login_then(r, "");
      return ScriptedServer::json_reply(seen++ == 0 ? R"({"code":40902})" : second);
    });
    use(srv.url());
    EXPECT_EQ(summary(), json::parse(second));
    EXPECT_EQ(srv.count("/private/login"), 1u);
    EXPECT_EQ(srv.count("/private/support/summary"), 2u) << "no third attempt";
    EXPECT_EQ(session_token(), "tok-1") << "the new session stays held";
    EXPECT_FALSE(SESSION_REPLACED.load());
  }
}

TEST_F(Api, ConcurrentRejectionsOfOneTokenShareOneLogin) {
  // Both stale requests are held until both have arrived, so both carried the old token
  // whatever the scheduling.
  std::mutex m;
  std::condition_variable cv;
  int stale_seen = 0;
  // The server must handle connections side by side: the first stale request is held in its
  // handler until the second one arrives.
  ScriptedServer srv(
      [&](const SeenRequest& r) {
        if (r.target == "/private/login") return login_then(r, "");
        const std::string* token = r.header("x-machine-session");
        if (token && *token == "tok-1") return ScriptedServer::json_reply(R"({"code":20000})");
        if (token && *token == "stale") {
          std::unique_lock g(m);
          ++stale_seen;
          cv.notify_all();
          // If the second request does not come, the wait ends after ten seconds and the count
          // below reports it.
          cv.wait_for(g, std::chrono::seconds(10), [&] { return stale_seen >= 2; });
        }
        return ScriptedServer::json_reply(R"({"code":40902})");
      },
      ScriptedServer::Mode::concurrent);
  use(srv.url());
  // Both requests find this token and so go out without a login first.
  set_session_token("stale");
  LogCapture log;
  std::promise<void> a_done, b_done;
  // Sized beforehand, so each callback writes its own element and nothing moves. A request that
  // fails leaves a null answer, which the code checks below catch.
  std::vector<json> answers(2);
  for (int i = 0; i < 2; ++i)
    boost::asio::co_spawn(runtime::io(), request("GET", "/private/support/summary", json::object()),
                          [&, i](std::exception_ptr, json reply) {
                            answers[i] = reply;
                            (i == 0 ? a_done : b_done).set_value();
                          });
  // Both promises must be fulfilled before the answers are read, as the callbacks run on the
  // runtime's side.
  a_done.get_future().wait();
  b_done.get_future().wait();
  EXPECT_EQ(answers[0]["code"], 20000);
  EXPECT_EQ(answers[1]["code"], 20000);
  EXPECT_EQ(srv.count("/private/login"), 1u);
  {
    std::lock_guard g(m);
    EXPECT_EQ(stale_seen, 2);
  }
  // Two requests with the stale token and two resends with the new one.
  EXPECT_EQ(srv.count("/private/support/summary"), 4u);
  // Two rejections, but one log line: the request that did not start the login uses the token the
  // other one obtained.
  EXPECT_EQ(log.count_containing("Session not accepted for"), 1) << log.dump();
}

TEST_F(Api, ConcurrentFirstRequestsShareOneLogin) {
  testing::ServiceProcess svc;
  use(svc.url());
  LogCapture log;
  // The callbacks hold references to these elements, so the vector must not grow once the first
  // request is started.
  std::vector<std::promise<json>> done(6);
  for (auto& d : done)
    boost::asio::co_spawn(runtime::io(), request("GET", "/private/support/summary", json::object()),
                          [&d](std::exception_ptr ep, json reply) {
                            // The error is handed to the promise, so get() throws it again in the
                            // test.
                            if (ep)
                              d.set_exception(ep);
                            else
                              d.set_value(reply);
                          });
  for (auto& d : done) EXPECT_EQ(d.get_future().get()["code"], 20000);
  EXPECT_EQ(log.count_containing("Machine session established"), 1);
}

// Every .log file below `home`, one after the other.
std::string logs_below(const fs::path& home) {
  std::string log;
  for (const auto& e : fs::recursive_directory_iterator(home))
    if (e.path().extension() == ".log") log += testing::read_file(e.path());
  return log;
}

// The search resumes one character after each match, so overlapping matches count as well: "aa" is
// found twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

// The machine id is read once per process, so this runs the headless tool with both id
// files hidden from it (a preloaded shim fails their opening).
TEST_F(Api, WithoutAMachineIdNothingIsSent) {
  ScriptedServer srv([](const SeenRequest& r) { return login_then(r, R"({"code":20000})"); });
  testing::TempDir home;
  for (const char* command : {"support_summary", "support_tickets"}) {
    // AddressSanitizer insists on being loaded first and would stop the program because of the
    // preloaded library; the option turns that check off.
    auto r =
        testing::run({KESTRUNE_INVOKE, command}, {{"XDG_DATA_HOME", home.str()},
                                                  {"SERVER_URL", srv.url()},
                                                  {"LD_PRELOAD", KESTRUNE_NO_MACHINE_ID},
                                                  {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
    // A failed command still exits with 0; the failure is reported in the JSON output.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"err\":\"Failed to get machine id\"}\n") << command;
  }
  // Covers both runs: the startup login and the commands each need the machine id before they can
  // send anything.
  EXPECT_EQ(srv.requests().size(), 0u);
  const std::string log = logs_below(home.path());
  EXPECT_NE(log.find("ERROR [session.cpp"), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to get machine id: "), std::string::npos) << log;
}

TEST_F(Api, ServerUrlCommand) {
  ScopedEnv url("SERVER_URL", "http://127.0.0.1:8787//");
  // Calls the command by its registered name, so its registration is checked along with the
  // result.
  auto a = testing::call("get_server_url", json::object());
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value, "http://127.0.0.1:8787");
}

TEST_F(Api, StartupSignInOnlyWarnsOnFailure) {
  use("http://127.0.0.1:9");
  {
    LogCapture log;
    // run_sync would pass an exception on, so reaching the next line shows that the failure was
    // swallowed.
    run_sync(startup_login());
    EXPECT_TRUE(log.has(spdlog::level::warn, "Startup login failed: Failed to call client API"))
        << log.dump();
  }
  testing::ServiceProcess svc;
  // The same process signs in now, so the earlier failure must not have left a state that blocks
  // later logins.
  use(svc.url());
  LogCapture log;
  run_sync(startup_login());
  EXPECT_TRUE(session_token());
  EXPECT_EQ(log.count_containing("Startup login failed"), 0);
}

TEST_F(Api, TheProgramSignsInOnceAtStartAndSharesTheSession) {
  testing::ServiceProcess svc;
  testing::TempDir home;
  // Run as a separate program with its own data folder, so the session of this test process plays
  // no part.
  auto r = testing::run({KESTRUNE_INVOKE, "support_summary"},
                        {{"XDG_DATA_HOME", home.str()}, {"SERVER_URL", svc.url()}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["ok"]["code"], 20000) << r.out;
  const std::string log = logs_below(home.path());
  // The startup login and the command's request both need a session. One log line shows that they
  // shared it.
  EXPECT_EQ(occurrences(log, "Machine session established"), 1u) << log;
}

}  // namespace
}  // namespace kestrune::request_util
