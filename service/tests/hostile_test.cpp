// Requests an attacker sends, against the service program itself (a crash shows as a service
// that no longer answers): on each engine and over TLS.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pg_cluster.hpp"
#include "raw_client.hpp"
#include "support/service_process.hpp"
#include "support/test_ca.hpp"

namespace kestrune::service {
namespace {
using nlohmann::json;
using testing::RawConnection;
using namespace std::chrono_literals;

// The tls setting gives no database address, so it runs on the same default engine as sqlite.
enum class Setting { sqlite, postgresql, tls };

// Starts a service process of its own for each test and talks to it over raw connections, so that
// a test can send bytes no HTTP client would produce.
class Hostile : public ::testing::TestWithParam<Setting> {
 protected:
  void SetUp() override {
    std::vector<std::string> args;
    if (GetParam() == Setting::tls) {
      // The certificate files have to exist before the process starts, because its arguments name
      // them.
      ca = kestrune::testing::make_test_ca(certs.path());
      args = {"--tls-cert", ca.server_chain.string(), "--tls-key", ca.server_key.string()};
    }
    if (GetParam() == Setting::postgresql) pg_uri = testing::create_pg_database();
    svc = std::make_unique<kestrune::testing::ServiceProcess>(pg_uri, args);
    port = static_cast<std::uint16_t>(std::stoi(svc->url().substr(svc->url().rfind(':') + 1)));
  }
  void TearDown() override {
    // The service goes first: PostgreSQL refuses a plain drop of a database that still has
    // connections.
    svc.reset();
    if (!pg_uri.empty()) testing::drop_pg_database(pg_uri);
  }
  std::unique_ptr<RawConnection> connect() {
    return std::make_unique<RawConnection>(port, nullptr, 0, GetParam() == Setting::tls);
  }
  // A plain request of a well-behaved client still gets its answer.
  void expect_alive(const std::string& after) {
    // Uses a fresh connection, since the one of the case before may be closed. The ASSERTs leave
    // only this helper, so the caller goes on with its next case. 404 is the right answer here: it
    // shows that the request was parsed and routed.
    auto conn = connect();
    ASSERT_TRUE(conn->send("GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) << after;
    auto reply = conn->read_reply(5s);
    ASSERT_TRUE(reply) << "the service is gone after " << after;
    EXPECT_EQ(reply->status, 404) << after;
  }

  kestrune::testing::TempDir certs;
  kestrune::testing::TestCa ca;
  std::string pg_uri;
  std::unique_ptr<kestrune::testing::ServiceProcess> svc;
  std::uint16_t port = 0;
};

INSTANTIATE_TEST_SUITE_P(Settings, Hostile,
                         ::testing::Values(Setting::sqlite, Setting::postgresql, Setting::tls),
                         [](const auto& info) {
                           // The returned text becomes part of the test's name, where GoogleTest
                           // takes only letters, digits and underscores.
                           switch (info.param) {
                             case Setting::sqlite:
                               return "SQLite";
                             case Setting::postgresql:
                               return "PostgreSQL";
                             default:
                               return "TLS";
                           }
                         });

// Each field in `fields` brings its own line end; the last one added here is the empty line that
// closes the head. With no fields, GET and /nowhere give "GET /nowhere HTTP/1.1\r\n\r\n".
std::string head(const std::string& method, const std::string& target, const std::string& fields,
                 const char* version = "HTTP/1.1") {
  return method + " " + target + " " + version + "\r\n" + fields + "\r\n";
}

// Ends its own line, so it can be put before other fields, or twice in a row for the case with two
// Hosts.
const std::string kHost = "Host: 127.0.0.1\r\n";
// What a smuggler hides in the body: answered as a request of its own, it would be a second reply.
const std::string kSmuggled = "GET /front-api/check_update HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// All cases run in order against one process, so whatever a case leaves behind in the service
// meets the ones after it.
TEST_P(Hostile, EachRequestGetsOneAnswerAndTheServiceLives) {
  struct Case {
    const char* name;
    std::string bytes;
    int status;  // the one reply; the connection is closed after it unless it is 2xx or 404
  } cases[] = {
      {"a trailer of many small fields",
       [] {
         // The chunk of size 0 ends the body, so the fields added after it are its trailer.
         std::string t =
             head("POST", "/nowhere", kHost + "Transfer-Encoding: chunked\r\n") + "0\r\n";
         // Each field is about 50 bytes, far below any limit on a single one, but together they
         // come to about 100 KB. Only a bound on the whole trailer, by size or by count, refuses
         // this.
         for (int i = 0; i < 2000; ++i)
           t += "X-F" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
         return t + "\r\n";
       }(),
       400},
      {"a chunk extension that never ends",
       head("POST", "/private/login", kHost + "Transfer-Encoding: chunked\r\n") +
           "1;x=" + std::string(1024 * 1024, 'e'),
       400},
      {"chunk extensions adding up",
       [] {
         std::string t =
             head("POST", "/private/report_task_failure", kHost + "Transfer-Encoding: chunked\r\n");
         // Each chunk carries one byte of data and 1000 bytes of extension. The body is just 200
         // bytes while the extensions reach 200,000, so neither a limit on the body nor one on a
         // single chunk line of this length would notice.
         for (int i = 0; i < 200; ++i) t += "1;" + std::string(1000, 'e') + "\r\nx\r\n";
         return t + "0\r\n\r\n";
       }(),
       400},
      {"a transfer coding other than chunked",
       head("POST", "/nowhere",
            kHost + "Transfer-Encoding: xchunked\r\nContent-Type: text/plain\r\n") +
           kSmuggled,
       501},
      {"gzip", head("POST", "/nowhere", kHost + "Transfer-Encoding: gzip\r\n") + kSmuggled, 501},
      {"chunked, then identity",
       head("POST", "/nowhere", kHost + "Transfer-Encoding: chunked, identity\r\n") + kSmuggled,
       501},
      {"gzip, then chunked",
       head("POST", "/nowhere", kHost + "Transfer-Encoding: gzip, chunked\r\n") + "0\r\n\r\n", 501},
      {"two Transfer-Encoding fields",
       head("POST", "/nowhere",
            kHost + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n") +
           "0\r\n\r\n",
       400},
      {"Transfer-Encoding and Content-Length",
       head("POST", "/nowhere", kHost + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n") +
           "0\r\n\r\n" + kSmuggled,
       400},
      {"Content-Length and then gzip",
       head("POST", "/nowhere", kHost + "Transfer-Encoding: gzip\r\nContent-Length: 2\r\n") + "{}",
       400},
      {"Transfer-Encoding in HTTP/1.0",
       head("POST", "/nowhere", kHost + "Transfer-Encoding: chunked\r\n", "HTTP/1.0") + "0\r\n\r\n",
       400},
      {"a Content-Length that is no number",
       head("POST", "/nowhere", kHost + "Content-Length: 2x\r\n") + "{}", 400},
      {"two Content-Length fields",
       head("POST", "/nowhere", kHost + "Content-Length: 2\r\nContent-Length: 2\r\n") + "{}", 400},
      {"a chunk size that is no number",
       head("POST", "/nowhere", kHost + "Transfer-Encoding: chunked\r\n") + "zz\r\n{}\r\n0\r\n\r\n",
       400},
      {"a request line that is none", "HELLO\r\n\r\n", 400},
      {"a field without a colon", head("GET", "/nowhere", kHost + "Broken\r\n"), 400},
      {"HTTP/1.1 without Host", head("GET", "/nowhere", ""), 400},
      {"HTTP/1.1 with two Hosts", head("GET", "/nowhere", kHost + kHost), 400},
      {"HTTP/1.0 without Host", head("GET", "/nowhere", "", "HTTP/1.0"), 404},
      {"a small trailer",
       head("POST", "/nowhere", kHost + "Transfer-Encoding: chunked\r\n") +
           "2\r\n{}\r\n0\r\nX-T: 1\r\n\r\n",
       404},
      {"chunk extensions of a few bytes",
       head("POST", "/nowhere", kHost + "Transfer-Encoding: Chunked\r\n") +
           "2;a=b\r\n{}\r\n0;c\r\n\r\n",
       404},
      // Last: before they were bounded, these ended the service.
      {"a trailer field over 64 KiB",
       head("POST", "/nowhere", kHost + "Transfer-Encoding: chunked\r\n") +
           "2\r\n{}\r\n0\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
       400},
      {"a trailer field over 64 KiB on a login",
       head("POST", "/private/login", kHost + "Transfer-Encoding: chunked\r\n") +
           "0\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One connection for each case, since a refused request closes its own.
    auto conn = connect();
    // The service may stop reading (and close) before everything is sent.
    conn->send(c.bytes);
    auto reply = conn->read_reply(5s);
    // Recorded without leaving the test, so the remaining cases still run. The check that follows
    // tells a service that is gone from one that merely stayed silent, and the rest of the loop is
    // skipped because it reads the reply.
    if (!reply) {
      ADD_FAILURE() << "no reply";
      expect_alive(c.name);
      continue;
    }
    EXPECT_EQ(reply->status, c.status) << reply->head;
    // A 404 is an ordinary answer to a well-formed request, so it isn't held to the closing that a
    // refusal needs.
    if (c.status >= 400 && c.status != 404) {
      // A reply without "data" passes as well, since operator[] adds a missing key as null.
      EXPECT_EQ(json::parse(reply->body)["data"], nullptr) << reply->body;
      EXPECT_EQ(reply->header("connection"), "close") << reply->head;
      // After a refusal the service can't know where the next request begins, so nothing that
      // follows may be answered. If the bytes of kSmuggled were read as a request, their reply
      // would arrive here.
      auto second = conn->read_reply(1s);
      // The message is built only when the check fails, so `second` is not read while it is empty.
      EXPECT_FALSE(second) << "a second reply, the body ran as a request: " << second->head;
      EXPECT_TRUE(conn->closed_within(5s));
    }
    // Also after the requests that were accepted, as a reply alone doesn't show that the process
    // outlived the case.
    expect_alive(c.name);
  }
}

}  // namespace
}  // namespace kestrune::service
