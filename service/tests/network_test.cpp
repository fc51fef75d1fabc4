// The network layer under load and abuse: body and header limits, connection caps, idle and
// stalled connections, the worker pool, HEAD and bodiless replies, listen addresses, TLS.
#include <curl/curl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "raw_client.hpp"
#include "service_fixture.hpp"
#include "support/service_process.hpp"
#include "support/test_ca.hpp"

namespace kestrune::service {
namespace {
using nlohmann::json;
using testing::RawConnection;
using testing::RawReply;
using namespace std::chrono_literals;
using kestrune::testing::write_file;
using Clock = std::chrono::steady_clock;
using testing::Headers;
using testing::HttpReply;

// Polls `done` until it holds or `bound` has passed.
template <class F>
bool eventually(F done, std::chrono::milliseconds bound = 10s) {
  // The steady clock keeps the bound right when the system time is changed. The condition is
  // tested before the clock, so it runs at least once and once more after the last sleep; a slow
  // `done` can stretch the wait past `bound`.
  const auto deadline = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string request_head(const std::string& method, const std::string& target,
                         const std::string& extra = "") {
  // `extra` must be whole header lines, each ending in CRLF, because the last CRLF here is the
  // blank line that ends the header. With no Connection field, HTTP/1.1 leaves the connection open
  // for a further request.
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// Sends a request to /busy with half its body, once the service has read its header.
bool start_body(RawConnection& conn) {
  // The 100 reply proves that the service has read the header and is waiting for the body. Two of
  // the four promised bytes then follow, so the request stays unfinished until the caller sends
  // two more: "ab" and later "cd" make /busy answer with "abcd".
  if (!conn.send(request_head("POST", "/busy", "Content-Length: 4\r\nExpect: 100-continue\r\n")))
    return false;
  auto go_on = conn.read_reply(5s);
  return go_on && go_on->status == 100 && conn.send("ab");
}

// ---- limits on what a request may carry, with the service's own routes ----

// The network layer does not depend on the engine: these run on SQLite only.
class Limits : public testing::ServiceTest {};
INSTANTIATE_TEST_SUITE_P(SQLite, Limits, ::testing::Values(Engine::sqlite));

TEST_P(Limits, OversizedBodiesAreRefusedFromTheHeaderAlone) {
  // Read these lengths together with the next test. For /private/report_feature_usage 1048577
  // bytes are refused here and 1048576 are accepted there, so that limit is exact and inclusive.
  // The unknown path and the GET show that the limit does not hang on a matching route or on the
  // method.
  struct Case {
    const char* method;
    const char* path;
    std::size_t length;
  } cases[] = {
      {"POST", "/private/login", 9 * 1024},
      {"POST", "/private/report_feature_usage", 1024 * 1024 + 1},
      {"POST", "/private/report_task_failure", 16 * 1024 * 1024},
      {"POST", "/private/support/create-ticket", 600 * 1024},
      {"POST", "/private/support/append-message", 200 * 1024},
      {"POST", "/private/support/tickets", 64 * 1024},
      {"GET", "/front-api/check_libs_v2", 9 * 1024},
      {"POST", "/no/such/path", 100 * 1024},
  };
  for (const auto& c : cases) {
    // Each case needs a connection of its own, because the service closes it after the refusal.
    // Bytes of an unread body on a kept connection could otherwise be taken for the next request.
    RawConnection conn(server->port());
    // The header promises a body that never comes: only a refusal from the header answers.
    ASSERT_TRUE(conn.send(request_head(
        c.method, c.path,
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(c.length) + "\r\n")));
    auto reply = conn.read_reply(5s);
    ASSERT_TRUE(reply) << c.path << ": no reply without the body";
    EXPECT_EQ(reply->status, 413) << c.path;
    EXPECT_EQ(json::parse(reply->body),
              json({{"code", 41300}, {"message", "Request body too large"}, {"data", nullptr}}))
        << c.path;
    EXPECT_TRUE(conn.closed_within(5s)) << c.path;
  }
}

TEST_P(Limits, BodiesWithinTheirPathsLimitReachTheHandler) {
  struct Case {
    const char* path;
    std::size_t length;
  } cases[] = {
      {"/private/login", 8 * 1024},
      {"/private/report_feature_usage", 1024 * 1024},
      {"/private/support/create-ticket", 512 * 1024},
      {"/private/support/append-message", 128 * 1024},
  };
  for (const auto& c : cases) {
    // A JSON object of exactly that size; the handlers refuse it for want of client headers.
    std::string body = "{\"pad\":\"" + std::string(c.length - 10, 'x') + "\"}";
    // The fixed part of the object is 10 bytes, 8 before the filler and 2 after it. For
    // /private/login that makes 8182 filler characters and a body of 8192 bytes, right at the
    // limit.
    ASSERT_EQ(body.size(), c.length);
    auto r = testing::http("POST", url(c.path), {}, body);
    // These handlers report their refusals with status 200 and a code in the JSON. Any code other
    // than 41300 therefore shows that the body got past the network layer.
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_NE(r.json()["code"], 41300) << c.path << ": " << r.body;
  }
}

TEST_P(Limits, ChunkedBodiesAreCutAtTheLimit) {
  RawConnection conn(server->port());
  // A chunked request has no Content-Length, so the limit has to be applied while the body is
  // decoded. The chunk size 4000 is hexadecimal, 16384 bytes, twice the 8 KiB that the test above
  // gets through on this path.
  ASSERT_TRUE(conn.send(request_head("POST", "/private/login", "Transfer-Encoding: chunked\r\n")));
  // 16 KiB in one chunk: the chunk header alone says it is too much.
  ASSERT_TRUE(conn.send("4000\r\n" + std::string(0x4000, 'x') + "\r\n0\r\n\r\n"));
  auto reply = conn.read_reply(5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 413);
  EXPECT_EQ(json::parse(reply->body)["code"], 41300);
}

TEST_P(Limits, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
  {
    RawConnection conn(server->port());
    ASSERT_TRUE(conn.send(request_head("POST", "/private/report_feature_usage",
                                       "Expect: 100-continue\r\nContent-Length: 2\r\n")));
    // One request gives two replies on this connection: the interim 100 first, then the final one
    // once the two body bytes are in. Both have to be read, in that order.
    auto go_on = conn.read_reply(5s);
    ASSERT_TRUE(go_on);
    EXPECT_EQ(go_on->status, 100);
    ASSERT_TRUE(conn.send("{}"));
    auto reply = conn.read_reply(5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(json::parse(reply->body)["code"], kBadClient);
  }
  // Too large: the refusal comes instead of the go-ahead.
  RawConnection conn(server->port());
  ASSERT_TRUE(conn.send(request_head("POST", "/private/login",
                                     "Expect: 100-continue\r\nContent-Length: 100000\r\n")));
  auto reply = conn.read_reply(5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 413);
}

TEST_P(Limits, HeaderBlocksOver8KiBAre431) {
  struct Case {
    // The request line and the Host field count as well, and with 6 KiB of filler the block still
    // stays under 8 KiB. The 64 KiB case also checks delivery: TCP may reset a connection that is
    // closed with unread input, and the client could then lose the 431.
    std::size_t filler;
    int status;
  } cases[] = {{6 * 1024, 204}, {9 * 1024, 431}, {64 * 1024, 431}};
  for (const auto& c : cases) {
    RawConnection conn(server->port());
    ASSERT_TRUE(conn.send(request_head("GET", "/front-api/check_update?app=kestrune",
                                       "X-Filler: " + std::string(c.filler, 'f') + "\r\n")));
    auto reply = conn.read_reply(5s);
    ASSERT_TRUE(reply) << c.filler;
    EXPECT_EQ(reply->status, c.status) << c.filler;
    if (c.status == 431) {
      EXPECT_EQ(
          json::parse(reply->body),
          json({{"code", 43100}, {"message", "Request headers too large"}, {"data", nullptr}}));
      EXPECT_TRUE(conn.closed_within(5s));
    }
  }
}

// ---- HEAD and replies without a body ----

class Replies : public testing::ServiceTest {};
INSTANTIATE_TEST_SUITE_P(SQLite, Replies, ::testing::Values(Engine::sqlite));

TEST_P(Replies, HeadAnswersLikeGetWithoutTheBody) {
  write_file(files_dir / "pkg" / "ffmpeg.zip", "zip bytes");
  RawConnection conn(server->port());
  {
    ASSERT_TRUE(conn.send(request_head("HEAD", "/files/pkg/ffmpeg.zip?t=1")));
    // The second argument says that the reply has no body. A HEAD reply still carries the
    // Content-Length of the file, here 9 for "zip bytes", and a reader that went by it would wait
    // for bytes that never come.
    auto head = conn.read_reply(5s, true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("content-length"), "9");
    EXPECT_EQ(head->header("content-type"), "application/octet-stream");
  }
  // Whatever GET answers, HEAD answers the same head; the same connection goes on, so
  // nothing followed any of the heads.
  for (const char* target : {"/files/pkg/ffmpeg.zip", "/files/pkg/missing.zip",
                             "/front-api/check_update", "/front-api/check_libs_v2?beta=0"}) {
    ASSERT_TRUE(conn.send(request_head("HEAD", target)));
    auto head = conn.read_reply(5s, true);
    // GET goes out on the same connection right after HEAD. A stray body byte after the HEAD reply
    // would be read as the start of the GET reply and spoil it.
    ASSERT_TRUE(conn.send(request_head("GET", target)));
    auto get = conn.read_reply(5s);
    ASSERT_TRUE(head && get) << target;
    EXPECT_EQ(head->status, get->status) << target;
    EXPECT_EQ(head->header("content-length"), std::to_string(get->body.size())) << target;
    EXPECT_EQ(head->header("content-type"), get->header("content-type")) << target;
  }
}

TEST_P(Replies, NoUpdateIs204WithoutContentLength) {
  RawConnection conn(server->port());
  for (int round = 0; round < 2; ++round) {  // and the connection stays usable
    ASSERT_TRUE(
        conn.send(request_head("GET", "/front-api/check_update?app=kestrune&target=linux-x64")));
    auto reply = conn.read_reply(5s);
    ASSERT_TRUE(reply) << round;
    EXPECT_EQ(reply->status, 204);
    // HTTP forbids Content-Length on a 204, and the status alone tells the client that no body
    // follows. The second round would fail if the service had sent anything after this head.
    EXPECT_FALSE(reply->header("content-length")) << reply->head;
    EXPECT_FALSE(reply->header("content-type")) << reply->head;
    EXPECT_FALSE(reply->header("transfer-encoding")) << reply->head;
  }
}

// ---- behind a proxy ----

class Proxied : public testing::ServiceTest {
 protected:
  // The option is set in the constructor because googletest runs that before SetUp, so it is in
  // place before a SetUp can start the server.
  Proxied() { server_options.trusted_proxies = {"127.0.0.1"}; }
  // A login that creates an installation, forwarded for `client`.
  HttpReply new_installation(const std::string& client) {
    // The machine and the token are random on each call, so a repeated login is never taken for a
    // known installation. The forwarded address is what the calls of one client have in common,
    // and the budget is counted against it.
    Headers h = client_headers("machine-" + random_hex(4));
    h.emplace_back("x-installation-token", random_hex(32));
    h.emplace_back("x-forwarded-for", client);
    return post("/private/login", json::object(), h);
  }
};
KESTRUNE_ON_BOTH_ENGINES(Proxied);

TEST_P(Proxied, NewInstallationsAreLimitedPerForwardedClient) {
  // The allowance is read from the configuration, so the test follows a changed default. Exactly
  // that many logins must succeed, and the next one from the same address must get 429.
  for (unsigned i = 0; i < config.new_installation_burst; ++i) {
    auto r = new_installation("203.0.113.5");
    ASSERT_EQ(r.json()["code"], kOk) << i << ": " << r.body;
  }
  auto spent = new_installation("203.0.113.5");
  EXPECT_EQ(spent.status, 429);
  EXPECT_EQ(spent.json()["code"], kTooManyRequests);
  // Another customer behind the same proxy is not held to the first one's budget.
  auto other = new_installation("203.0.113.6");
  EXPECT_EQ(other.json()["code"], kOk) << other.body;
}

// ---- the server on routes of the test's own ----

class Network : public ::testing::Test {
 protected:
  // Routes that a test adds itself must be in the router before this call. Port 0 lets the system
  // choose a free port, which the tests then read from `server->port()`.
  void start(ServerOptions options, unsigned threads = 2) {
    // Inline routes are answered on the network threads, while routes given to `router.add` run on
    // the worker pool. That difference is what lets /fast answer while the pool is full.
    router.add_inline("GET", "/fast", [](const Request&) {
      return Response::json({{"fast", true}});
    });
    router.add_inline("GET", "/peer", [](const Request& r) {
      return Response::json({{"peer", r.peer}});
    });
    // /busy echoes the body, so it cannot answer before the whole body has arrived. Tests use it
    // to hold a connection in the middle of a request, and the echo shows that no byte was lost
    // meanwhile.
    router.add_inline("POST", "/busy", [](const Request& r) {
      return Response::json({{"body", r.body}});
    });
    server = std::make_unique<Server>(router, "127.0.0.1", 0, std::move(options));
    server->start(threads);
  }
  // Each call makes a connection of its own, which is closed on return, so for a moment it takes
  // one slot under the connection caps. `source` is the local address to connect from. An empty
  // result means that the send failed or no reply came.
  std::optional<RawReply> get(const std::string& target, const char* source = nullptr) {
    RawConnection conn(server->port(), source);
    if (!conn.send(request_head("GET", target))) return std::nullopt;
    return conn.read_reply(5s);
  }

  // Members are destroyed in reverse order, so the server goes before the router it was built
  // with. Tests that start several servers keep the same order: they reset `server` first and then
  // replace `router`, because `start` adds its routes again.
  Router router;
  std::unique_ptr<Server> server;
};

TEST_F(Network, StoreWorkWaitsOnThePoolAndAFullPoolAnswers503) {
  std::mutex m;
  std::condition_variable cv;
  bool gate_open = false;
  std::atomic<int> entered{0};
  router.add("POST", "/store", [&](const Request&) {
    // The count goes up before the handler blocks, so `entered` tells how many handlers have been
    // started, including those still waiting at the gate.
    ++entered;
    std::unique_lock lock(m);
    // The predicate guards against spurious wakeups, and it lets handlers that start after the
    // gate was opened pass without waiting for a notification.
    cv.wait(lock, [&] { return gate_open; });
    return Response::json({{"stored", true}});
  });
  auto open_gate = [&] {
    {
      std::lock_guard lock(m);
      gate_open = true;
    }
    cv.notify_all();
  };
  // However the test ends, the handlers are let go before the server is.
  struct Opener {
    // A failed ASSERT returns from the test at once, so only a destructor runs on every way out. A
    // second call after the normal `open_gate` changes nothing, as the flag is already set.
    std::function<void()> f;
    ~Opener() { f(); }
  } opener{open_gate};
  ServerOptions options;
  options.workers = 2;
  options.max_queued = 2;
  start(options, 2);

  std::vector<std::unique_ptr<RawConnection>> conns;
  // A failed ASSERT inside a lambda leaves only the lambda, not the test. The connection has been
  // stored by then, so the indexes into `conns` stay right.
  auto submit = [&] {
    conns.push_back(std::make_unique<RawConnection>(server->port()));
    ASSERT_TRUE(conns.back()->send(request_head("POST", "/store", "Content-Length: 0\r\n")));
  };
  submit();
  submit();
  // Both workers must hold a request before more are sent. If one of the first two were still in
  // the queue, it would take one of the two places and the number of refusals would no longer be
  // fixed.
  ASSERT_TRUE(eventually([&] { return entered == 2; }));  // both workers held
  for (int i = 0; i < 4; ++i) submit();                   // two fit the queue, two do not

  // The network threads are free: paths that need no store answer at once.
  auto fast = get("/fast");
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->status, 200);
  auto missing = get("/nowhere");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  auto peer = get("/peer", "127.0.0.2");
  ASSERT_TRUE(peer);
  EXPECT_EQ(json::parse(peer->body)["peer"], "127.0.0.2");

  // Two refusals arrive while the gate is shut; the queued two stay silent meanwhile.
  std::vector<RawConnection*> waiting;
  std::vector<std::optional<RawReply>> replies(conns.size());
  // With two network threads it is not fixed which two of the four requests find the queue full,
  // so all four are polled. A reply is kept once read, because it cannot be read from the
  // connection a second time. Connections 0 and 1 are left out, as their requests hold the
  // workers.
  auto refusals = [&] {
    int n = 0;
    for (std::size_t i = 2; i < conns.size(); ++i) {
      if (!replies[i]) replies[i] = conns[i]->read_reply(1ms);
      n += replies[i].has_value();
    }
    return n;
  };
  ASSERT_TRUE(eventually([&] { return refusals() >= 2; }));
  int refused = 0;
  for (std::size_t i = 2; i < conns.size(); ++i) {
    if (replies[i]) {
      EXPECT_EQ(replies[i]->status, 503);
      EXPECT_EQ(json::parse(replies[i]->body),
                json({{"code", 50300},
                      {"message", "The service is busy, try again later"},
                      {"data", nullptr}}));
      ++refused;
    } else {
      waiting.push_back(conns[i].get());
    }
  }
  EXPECT_EQ(refused, 2);
  open_gate();
  // The two held requests join the two queued ones. All four must end with 200, which shows that
  // queued work is delayed and not dropped.
  waiting.push_back(conns[0].get());
  waiting.push_back(conns[1].get());
  for (auto* c : waiting) {
    auto reply = c->read_reply(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(json::parse(reply->body)["stored"], true);
  }
  // Two held and two queued requests make four. A refused request that had still reached the
  // handler would make it more.
  EXPECT_EQ(entered, 4);
}

TEST_F(Network, ConnectionsAreCappedInAllAndPerPeer) {
  ServerOptions options;
  options.max_connections = 4;
  options.max_connections_per_peer = 2;
  start(options);

  // The outcome is returned as text, so that a failure shows whether the reply was missing or had
  // another status. The result of the send is ignored, because the service can refuse the
  // connection without reading the request.
  auto refused_on = [&](RawConnection& c) {
    c.send(request_head("GET", "/fast"));
    auto reply = c.read_reply(5s);
    if (!reply) return std::string("no reply");
    EXPECT_EQ(json::parse(reply->body),
              json({{"code", 50300}, {"message", "Too many connections"}, {"data", nullptr}}));
    EXPECT_TRUE(c.closed_within(5s));
    return std::to_string(reply->status);
  };
  // Each admitted connection is in the middle of a request, so none of them may give way.
  auto busy = [&](RawConnection& c) { ASSERT_TRUE(start_body(c)); };
  RawConnection a1(server->port()), a2(server->port());
  busy(a1);
  busy(a2);
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 2; }));
  RawConnection a3(server->port());
  EXPECT_EQ(refused_on(a3), "503");  // a third from the same address

  RawConnection b1(server->port(), "127.0.0.2"), b2(server->port(), "127.0.0.2");
  busy(b1);
  busy(b2);
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 4; }));
  RawConnection c1(server->port(), "127.0.0.3");
  EXPECT_EQ(refused_on(c1), "503");  // a new address, but the service is full

  // The admitted ones are served.
  ASSERT_TRUE(a2.send("cd"));
  auto served = a2.read_reply(5s);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);

  // The client leaves in the middle of its body, and the service has to notice and free the place.
  // The next request comes from the same address, which then has one connection left, so it fits
  // under both caps.
  a1.close();
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 3; }));
  auto again = get("/fast");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST_F(Network, ManyIdleHalfRequestsAreClosedAtTheIdleTimeout) {
  ServerOptions options;
  options.idle_timeout = 100ms;
  options.header_timeout = 100ms;
  // One address opens 1000 connections per round, so its cap is raised well above that. Otherwise
  // the cap would close connections and not the timeout.
  options.max_connections_per_peer = 5000;
  start(options, 4);
  for (int round = 0; round < 4; ++round) {
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 1000; ++i) {
      idle.push_back(std::make_unique<RawConnection>(server->port()));
      ASSERT_TRUE(idle.back()->send("GET /fast HT"));
    }
    // The whole round shares one deadline, so 1000 waits cannot add up. When it has passed, the
    // time left is negative, and `max` turns it into a last look of 1 ms.
    const auto deadline = Clock::now() + 20s;
    for (auto& c : idle) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      ASSERT_TRUE(c->closed_within(std::max(left, 1ms))) << "round " << round;
      EXPECT_EQ(c->received(), 0u);
    }
    // The clients have seen their connections close, but the count of the service must also return
    // to zero. A connection that is closed and still counted would add up over the rounds.
    ASSERT_TRUE(eventually([&] { return server->open_connections() == 0; }))
        << server->open_connections();
  }
  auto still = get("/fast");
  ASSERT_TRUE(still);
  EXPECT_EQ(still->status, 200);
}

// Sends a header one byte at a time until the service closes the connection or `bound` passes;
// true when it closed it.
bool closed_while_trickling(RawConnection& conn, std::chrono::milliseconds bound) {
  // The last field is never ended, so the header never completes. The wait of 50 ms after each
  // byte sets the pace at about 20 bytes a second. A timer restarted by every byte would never
  // fire, so only a deadline for the whole header can close such a connection.
  const std::string header = "GET /fast HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  const auto deadline = Clock::now() + bound;
  for (std::size_t i = 0; Clock::now() < deadline; ++i) {
    if (!conn.send(std::string(1, i < header.size() ? header[i] : 'a'))) return true;
    if (conn.closed_within(50ms)) return true;
  }
  return false;
}

TEST_F(Network, SlowOrSilentClientsAreClosedAtTheHeaderAndHandshakeDeadlines) {
  kestrune::testing::TempDir dir;
  auto ca = kestrune::testing::make_test_ca(dir.path());
  struct Case {
    const char* name;
    bool tls;
    std::function<bool(RawConnection&)>
        closed;  // what the client does; true when the service closed it
  } cases[] = {
      {"silent after connecting", false, [](RawConnection& c) { return c.closed_within(3s); }},
      {"a header sent byte by byte", false,
       [](RawConnection& c) { return closed_while_trickling(c, 3s); }},
      {"a second header sent byte by byte", false,
       [](RawConnection& c) {
         // The first request succeeds, so the connection is one kept open between requests. The
         // header deadline must apply again to the second header, or the connection could live as
         // long as the idle timeout of 30 seconds allows.
         if (!c.send(request_head("GET", "/fast"))) return true;
         auto first = c.read_reply(5s);
         EXPECT_TRUE(first && first->status == 200);
         return closed_while_trickling(c, 3s);
       }},
      {"a handshake that never starts", true, [](RawConnection& c) { return c.closed_within(3s); }},
      {"a header sent byte by byte after the handshake", true,
       [](RawConnection& c) { return closed_while_trickling(c, 3s); }},
  };
  for (bool tls : {false, true}) {
    server.reset();
    router = Router();
    ServerOptions options;
    // The cases give up after about 3 seconds. A close within that time must come from one of the
    // 400 ms deadlines and cannot come from the idle timeout.
    options.idle_timeout = 30s;  // far longer than the cases may take
    options.header_timeout = 400ms;
    options.handshake_timeout = 400ms;
    if (tls) options.tls = TlsFiles{ca.server_chain, ca.server_key};
    start(options);
    for (const auto& c : cases) {
      if (c.tls != tls) continue;
      SCOPED_TRACE(c.name);
      // The half-open handshake is a plain connection to the TLS port.
      const bool handshake = tls && std::string(c.name) != "a handshake that never starts";
      RawConnection conn(server->port(), nullptr, 0, handshake);
      EXPECT_TRUE(c.closed(conn));
      // The service must have let go of the connection before the next case, so that one case does
      // not count the connection of another.
      EXPECT_TRUE(eventually([&] { return server->open_connections() == 0; }, 5s));
    }
  }
}

TEST_F(Network, IdleAndSlowConnectionsGiveWayToANewClient) {
  // Each letter one connection that fills the slots, oldest first: i idle after a reply, s in
  // the middle of its header, q silent since it connected, b in the middle of its body.
  struct Case {
    // The table fixes the order of giving way. Connections idle after a reply go first even when
    // they are newer: in "ssii" number 2 is closed and not number 0. Without such a connection,
    // the oldest that is silent or in its header goes. One in the middle of its body never does,
    // so "bbbb" leaves the newcomer with 503.
    const char* fill;
    bool same_peer;  // the newcomer comes from the address of the others, whose cap is reached
    int status;      // the newcomer's
    int closed;      // the connection that gave way, or -1
  } cases[] = {
      {"iiii", false, 200, 0},  {"ssss", false, 200, 0}, {"qqqq", false, 200, 0},
      {"ssii", false, 200, 2},  {"qsis", false, 200, 2}, {"bbbs", false, 200, 3},
      {"bbbb", false, 503, -1}, {"iiii", true, 200, 0},  {"sbbb", true, 200, 0},
      {"bbbb", true, 503, -1},
  };
  for (const auto& c : cases) {
    server.reset();
    router = Router();
    ServerOptions options;
    // Only one cap is meant to decide. For the same peer the total is raised to 100, so that the
    // cap of 4 per peer is reached. Otherwise the newcomer has an address of its own, and only the
    // total of 4 stands in its way.
    options.max_connections = c.same_peer ? 100 : 4;
    options.max_connections_per_peer = 4;
    start(options);
    SCOPED_TRACE(std::string(c.fill) + (c.same_peer ? " from one peer" : ""));
    std::vector<std::unique_ptr<RawConnection>> fill;
    for (const char* k = c.fill; *k; ++k) {
      fill.push_back(std::make_unique<RawConnection>(server->port(), "127.0.0.2"));
      auto& conn = *fill.back();
      if (*k == 'i') {
        ASSERT_TRUE(conn.send(request_head("GET", "/fast")));
        ASSERT_TRUE(conn.read_reply(5s));
      } else if (*k == 's') {
        ASSERT_TRUE(conn.send("GET /fast HTTP/1.1\r\nHost: 127"));
      } else if (*k == 'b') {
        ASSERT_TRUE(start_body(conn));
      }
      // A silent connection sends nothing that could be answered, so the count is the only sign
      // that it was accepted. Waiting here after each one also makes the order of acceptance the
      // order of the letters.
      ASSERT_TRUE(eventually([&] { return server->open_connections() == fill.size(); }));
      std::this_thread::sleep_for(20ms);  // an order of age the service can tell
    }
    RawConnection newcomer(server->port(), c.same_peer ? "127.0.0.2" : "127.0.0.3");
    ASSERT_TRUE(newcomer.send(request_head("GET", "/fast")));
    auto reply = newcomer.read_reply(5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    for (std::size_t i = 0; i < fill.size(); ++i) {
      // With `closed` at -1 no index matches, so every connection must stay open. The one that
      // gives way has up to 5 seconds to close, while the others are watched for 100 ms each.
      const bool gave_way = static_cast<int>(i) == c.closed;
      EXPECT_EQ(fill[i]->closed_within(gave_way ? 5s : 100ms), gave_way) << "connection " << i;
      // Those in the middle of a request finish it.
      if (c.fill[i] == 'b') {
        ASSERT_TRUE(fill[i]->send("cd"));
        auto done = fill[i]->read_reply(5s);
        ASSERT_TRUE(done) << "connection " << i;
        EXPECT_EQ(json::parse(done->body)["body"], "abcd");
      }
    }
    fill.clear();
    newcomer.close();
    ASSERT_TRUE(eventually([&] { return server->open_connections() == 0; }));
  }
}

TEST_F(Network, AHandshakeFloodOverTlsGivesWayToARealClient) {
  kestrune::testing::TempDir dir;
  auto ca = kestrune::testing::make_test_ca(dir.path());
  ServerOptions options;
  options.tls = TlsFiles{ca.server_chain, ca.server_key};
  options.max_connections = 16;
  options.max_connections_per_peer = 16;
  start(options);
  // Connections that never start their handshake, from several addresses, far more than fit.
  std::vector<std::unique_ptr<RawConnection>> flood;
  for (int i = 0; i < 200; ++i)
    flood.push_back(std::make_unique<RawConnection>(
        server->port(), ("127.0.0." + std::to_string(10 + i % 40)).c_str()));
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 16; }));
  for (int i = 0; i < 5; ++i) {
    // The last argument makes this client do its TLS handshake, unlike the flood. It has to be let
    // in and finish the handshake while silent connections hold the places.
    RawConnection client(server->port(), "127.0.0.2", 0, true);
    ASSERT_TRUE(client.send(request_head("GET", "/fast")));
    auto reply = client.read_reply(5s);
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->status, 200) << i;
  }
  EXPECT_LE(server->open_connections(), 16u);
}

TEST_F(Network, ASlowlorisFloodFromManyAddressesLeavesRoomForRealClients) {
  ServerOptions options;
  options.max_connections = 64;
  // 300 connections from 40 addresses are seven or eight from each, more than the four allowed.
  // Even at four each they would be 160, so the total of 64 is reached as well.
  options.max_connections_per_peer = 4;
  start(options, 4);
  // 300 connections from 40 addresses, each keeping its header going a byte at a time.
  std::vector<std::unique_ptr<RawConnection>> flood;
  for (int i = 0; i < 300; ++i) {
    flood.push_back(std::make_unique<RawConnection>(
        server->port(), ("127.0.0." + std::to_string(10 + i % 40)).c_str()));
    // The result is ignored, because the service may have closed this connection already to make
    // room or to keep a cap.
    flood.back()->send("GET /fast HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
  }
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 64; }));
  std::atomic<bool> flooding{true};
  // While this thread runs, the test no longer touches `flood`, so the vector needs no lock. It
  // must be joined before `flood` goes out of scope.
  std::thread trickle([&] {
    while (flooding) {
      for (auto& c : flood) c->send("a");
      std::this_thread::sleep_for(100ms);
    }
  });
  // Failures are counted here and checked after the join. An ASSERT in the loop would return while
  // the thread is still running, and destroying a joinable std::thread ends the whole program.
  int served = 0;
  for (int i = 0; i < 20; ++i) {
    RawConnection client(server->port(), "127.0.0.2");
    if (!client.send(request_head("GET", "/fast"))) continue;
    auto reply = client.read_reply(5s);
    served += reply && reply->status == 200;
  }
  flooding = false;
  trickle.join();
  EXPECT_EQ(served, 20);
  EXPECT_LE(server->open_connections(), 64u);
}

TEST_F(Network, TheClientBehindATrustedProxyIsTheRightMostUntrustedForwardedAddress) {
  ServerOptions options;
  options.trusted_proxies = {"127.0.0.1", "10.0.0.9", "::ffff:127.0.0.5"};
  start(options);
  struct Case {
    const char* from;
    const char* fields;  // the request's X-Forwarded-For fields
    const char* peer;
  } cases[] = {
      {"127.0.0.1", "", "127.0.0.1"},
      {"127.0.0.1", "X-Forwarded-For: 203.0.113.5\r\n", "203.0.113.5"},
      {"127.0.0.1", "X-Forwarded-For: 198.51.100.1, 203.0.113.5\r\n", "203.0.113.5"},
      {"127.0.0.1", "X-Forwarded-For: 203.0.113.5, 10.0.0.9\r\n", "203.0.113.5"},
      {"127.0.0.1", "X-Forwarded-For: 198.51.100.1\r\nX-Forwarded-For: 203.0.113.5,10.0.0.9\r\n",
       "203.0.113.5"},
      {"127.0.0.1", "X-Forwarded-For: forged, 203.0.113.5\r\n", "203.0.113.5"},
      {"127.0.0.1", "X-Forwarded-For: 203.0.113.5, forged\r\n", "127.0.0.1"},
      {"127.0.0.1", "X-Forwarded-For: 2001:db8::1\r\n", "2001:db8::1"},
      {"127.0.0.1", "X-Forwarded-For: ::ffff:203.0.113.5\r\n", "203.0.113.5"},
      {"127.0.0.1", "X-Forwarded-For: 10.0.0.9\r\n", "10.0.0.9"},
      {"127.0.0.1", "X-Forwarded-For: \r\n", "127.0.0.1"},
      {"127.0.0.5", "X-Forwarded-For: 203.0.113.7\r\n", "203.0.113.7"},
      {"127.0.0.2", "X-Forwarded-For: 203.0.113.5\r\n", "127.0.0.2"},
  };
  for (const auto& c : cases) {
    RawConnection conn(server->port(), c.from);
    ASSERT_TRUE(conn.send(request_head("GET", "/peer", c.fields)));
    auto reply = conn.read_reply(5s);
    ASSERT_TRUE(reply) << c.from << " " << c.fields;
    EXPECT_EQ(json::parse(reply->body)["peer"], c.peer) << c.from << " " << c.fields;
  }
}

TEST_F(Network, ATrustedProxyIsNotHeldToThePerPeerCap) {
  ServerOptions options;
  options.max_connections_per_peer = 2;
  options.trusted_proxies = {"127.0.0.1"};
  start(options);
  std::vector<std::unique_ptr<RawConnection>> conns;
  for (int i = 0; i < 6; ++i) {
    conns.push_back(std::make_unique<RawConnection>(server->port()));
    // Half of the body is sent, so each connection is in the middle of a request and cannot give
    // way to the next. Six open at once then show that the cap of two was not applied.
    ASSERT_TRUE(conns.back()->send(request_head("POST", "/busy", "Content-Length: 4\r\n") + "ab"));
  }
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 6; }));
  for (auto& c : conns) {
    ASSERT_TRUE(c->send("cd"));
    auto reply = c->read_reply(5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }
}

class Downloads : public Network {
 protected:
  void SetUp() override {
    // The path after the 6 characters of "/file/" is the name of a file in `dir`, so /file/big
    // serves `dir`/big. The route must exist before `start`, and a test that replaces the router
    // has to call SetUp again to get it back.
    router.add_prefix("GET", "/file/",
                      [this](const Request& r) {
                        Response out;
                        out.content_type = "application/octet-stream";
                        out.file = dir.path() / r.path.substr(6);
                        return out;
                      },
                      {.runs_inline = true});
  }
  kestrune::testing::TempDir dir;
};

TEST_F(Downloads, AReaderThatStopsIsCutOffAfterTheStallTimeout) {
  // 16 MiB is far more than the socket buffers on both sides hold, the more so with the small
  // receive buffer asked for below. The service therefore has to block in the middle of the file.
  write_file(dir.path() / "big", std::string(16 * 1024 * 1024, 'b'));
  ServerOptions options;
  options.stall_timeout = 300ms;
  start(options);
  RawConnection conn(server->port(), nullptr, 4096);
  ASSERT_TRUE(conn.send(request_head("GET", "/file/big")));
  // The connection must first be seen open. Without this step the wait for zero could succeed
  // before the service had even accepted it.
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 1; }));
  // Never reading: the service gives up on the connection by itself.
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 0; }));
  ASSERT_TRUE(conn.closed_within(10s));
  // Fewer bytes than the file has show that the transfer was cut off and did not simply finish.
  EXPECT_LT(conn.received(), 16u * 1024 * 1024);
}

TEST_F(Downloads, EveryByteArrivesInOrderOverPlainTcpAndTls) {
  kestrune::testing::TempDir certs;
  auto ca = kestrune::testing::make_test_ca(certs.path());
  // Sizes around the pieces files are read and sent in.
  const std::size_t sizes[] = {0, 1, 256 * 1024 - 1, 256 * 1024 + 1, 3 * 1024 * 1024 + 7};
  // The largest size gives the content, and the smaller files are prefixes of it. One string can
  // therefore check every reply.
  std::string content(sizes[4], '\0');
  std::uint32_t x = 12345;
  // A fixed seed gives the same bytes on every run. The top byte is taken because the low bits of
  // this kind of generator repeat after a short cycle, and a repeated pattern could hide pieces
  // that were swapped or sent twice.
  for (char& c : content) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  for (std::size_t size : sizes)
    write_file(dir.path() / std::to_string(size), content.substr(0, size));
  for (bool tls : {false, true}) {
    server.reset();
    router = Router();
    SetUp();
    ServerOptions options;
    if (tls) options.tls = TlsFiles{ca.server_chain, ca.server_key};
    start(options);
    // One connection for all of them: each reply ends where its length says.
    RawConnection conn(server->port(), nullptr, 0, tls);
    for (std::size_t size : sizes) {
      ASSERT_TRUE(conn.send(request_head("GET", "/file/" + std::to_string(size))));
      auto reply = conn.read_reply(10s);
      ASSERT_TRUE(reply) << size << (tls ? " over TLS" : "");
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(reply->header("content-length"), std::to_string(size));
      // The comparison is made inside EXPECT_TRUE, so a failure prints the size and not megabytes
      // of content.
      EXPECT_TRUE(reply->body == content.substr(0, size)) << size << (tls ? " over TLS" : "");
    }
  }
}

TEST_F(Downloads, ASlowReaderThatKeepsReadingGetsTheWholeFile) {
  const std::size_t size = 32 * 1024 * 1024;
  write_file(dir.path() / "big", std::string(size, 'b'));
  ServerOptions options;
  options.stall_timeout = 1s;
  start(options);
  // A receive window of many segments, so that reading opens it again at once.
  RawConnection conn(server->port(), nullptr, 1024 * 1024);
  // The service closes the connection after this reply, so the loop below can read until nothing
  // more comes and needs no length.
  ASSERT_TRUE(conn.send(request_head("GET", "/file/big", "Connection: close\r\n")));
  const auto started = Clock::now();
  std::size_t body = 0;
  std::string head;
  for (;;) {
    std::string chunk = conn.read_some(128 * 1024, 5s);
    if (chunk.empty()) break;
    // The blank line can be split between two chunks, so the whole of `head` is searched each
    // time. The chunk that completes it may already hold body bytes: with 200 bytes collected and
    // the blank line at 150, 46 of them belong to the body.
    if (head.find("\r\n\r\n") == std::string::npos) {
      head += chunk;
      auto end = head.find("\r\n\r\n");
      if (end != std::string::npos) body += head.size() - end - 4;
    } else {
      body += chunk.size();
    }
    // Slower than the whole timeout in all, never a pause as long as it.
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(body, size);
  // 32 MiB in reads of at most 128 KiB are at least 256 reads, and 10 ms after each makes over 2.5
  // seconds. A stall timer that measured the whole transfer would have cut it off after one.
  EXPECT_GT(Clock::now() - started, 1s) << "the transfer must outlast one stall timeout";
}

// ---- addresses ----

TEST(ListenAddress, ParsedStrictly) {
  struct Case {
    const char* text;
    const char* host;  // null: refused
    std::uint16_t port;
  } cases[] = {
      {"127.0.0.1:8787", "127.0.0.1", 8787},
      {"localhost:0", "localhost", 0},
      {"[::1]:443", "::1", 443},
      {"example.org:65535", "example.org", 65535},
      {"h:00080", "h", 80},
      {"127.0.0.1:abc", nullptr, 0},
      {"127.0.0.1:80x", nullptr, 0},
      {"127.0.0.1: 80", nullptr, 0},
      {"127.0.0.1:-1", nullptr, 0},
      {"127.0.0.1:65536", nullptr, 0},
      {"127.0.0.1:100000", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
      {":8787", nullptr, 0},
      {"127.0.0.1", nullptr, 0},
      {"::1:80", nullptr, 0},
      {"[::1]80", nullptr, 0},
      {"[::1]:", nullptr, 0},
      {"[]:80", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const auto& c : cases) {
    // Ports must be checked before they are narrowed to 16 bits: 65536 would become 0 and 100000
    // would become 34464, both usable ports. Leading zeros are allowed, so "00080" is 80. An IPv6
    // address needs brackets, because in "::1:80" the port cannot be told from the address.
    auto got = parse_listen(c.text);
    if (!c.host) {
      EXPECT_FALSE(got) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->host, c.host) << c.text;
    EXPECT_EQ(got->port, c.port) << c.text;
  }
}

TEST(ListenAddress, NamesAreResolved) {
  Router router;
  router.add_inline("GET", "/fast", [](const Request&) {
    return Response::json({{"fast", true}});
  });
  Server server(router, "localhost", 0);
  // The address is read before `start`, so the name has to be resolved by the constructor already.
  // Which of the two loopback addresses comes out depends on how the machine resolves localhost.
  const std::string address = server.address();
  EXPECT_TRUE(address == "127.0.0.1" || address == "::1") << address;
  server.start(1);
  // In a URL an IPv6 address must stand in brackets, or its colons would run into the one before
  // the port.
  const std::string host = address == "::1" ? "[::1]" : address;
  auto r = testing::http("GET", "http://" + host + ":" + std::to_string(server.port()) + "/fast");
  EXPECT_EQ(r.status, 200);
}

TEST(ServiceProgram, RefusesListenAddressesItCannotUse) {
  for (const char* bad :
       {"127.0.0.1:abc", "127.0.0.1:70000", "127.0.0.1", "no-such-host.invalid:0"}) {
    kestrune::testing::TempDir dir;
    // The database and the files directory are usable in every case, which leaves the listen
    // address as the reason to stop. Names under .invalid are reserved and never resolve, so the
    // last case gets past the parser and fails at the lookup.
    auto r = kestrune::testing::run({KESTRUNE_SERVICE, "--listen", bad, "--db",
                                     (dir.path() / "db").string(), "--files", dir.str()});
    EXPECT_NE(r.status, 0) << bad;
    EXPECT_EQ(r.out.find("listening on"), std::string::npos) << bad << ": " << r.out;
    EXPECT_NE(r.err.find("kestrune-service: "), std::string::npos) << bad << ": " << r.err;
  }
}

// The service's processor time so far (every thread), from /proc.
std::chrono::milliseconds cpu_time(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the program name in parentheses, and it may itself contain spaces or
  // parentheses. Cutting after the last ")" and the space behind it makes the split into fields
  // reliable, and the next field is number 3.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  // Fields 3 to 13 are eleven values to pass over. Fields 14 and 15 are then the user and the
  // system time, counted in clock ticks: at 100 ticks a second, 25 ticks are 250 ms.
  for (int i = 3; i < 14; ++i) fields >> skip;  // state ... cmajflt
  long long utime = 0, stime = 0;
  fields >> utime >> stime;
  return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The service program started under a shell that first sets its descriptor limit with
// `ulimit`; what it writes to standard error is kept for the test to read.
kestrune::testing::ServiceProcess::Launch limited(const std::string& ulimit,
                                                  std::vector<std::string> extra) {
  // The limit set in the shell is inherited by the program started from it, so the test process
  // keeps its own limit.
  return {.extra_args = std::move(extra), .shell_first = ulimit, .keep_errors = true};
}

TEST(ServiceProgram, PausesAcceptingWhileOutOfDescriptors) {
  // Few descriptors, and a connection cap far above them: accepting runs out of descriptors.
  kestrune::testing::ServiceProcess service(
      limited("ulimit -n 40", {"--max-connections", "5000", "--max-connections-per-peer", "5000"}));
  const pid_t pid = service.pid();
  const std::uint16_t port = service.port();

  std::vector<std::unique_ptr<RawConnection>> held;
  auto errors = [&] { return service.errors(); };
  ASSERT_TRUE(eventually([&] {
    // One connection is added per poll until the message appears, and never more than 500. The
    // kernel completes connections that the service has not accepted yet, up to its backlog, so
    // these stay pending while the service has no descriptor for them.
    if (held.size() < 500) held.push_back(std::make_unique<RawConnection>(port));
    return errors().find("accepting paused") != std::string::npos;
  }));
  // Connections still wait to be accepted; the service must not spin on them meanwhile.
  const auto before = cpu_time(pid);
  const auto wall = Clock::now();
  std::this_thread::sleep_for(1s);
  const auto used = cpu_time(pid) - before;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - wall);
  // The service may use less than a quarter of one processor, under 250 ms in a second of waiting.
  // A loop that kept retrying the failing accept would use nearly all of it.
  EXPECT_LT(used * 4, elapsed) << used.count() << " ms of processor time in " << elapsed.count()
                               << " ms";
  // The message must appear once for the whole pause and not once for each failed attempt, or the
  // log would fill up while descriptors are short.
  EXPECT_EQ(count_of(errors(), "accepting paused"), 1u) << errors().substr(0, 2000);

  // Descriptors come back: so does the service.
  held.clear();
  std::optional<RawReply> answered;
  ASSERT_TRUE(eventually(
      [&] {
        // The first attempts may fail to connect or get no reply while the service is still
        // recovering. An exception counts as a failed attempt, and the next poll tries again.
        try {
          RawConnection conn(port);
          conn.send(request_head("GET", "/front-api/check_update"));
          answered = conn.read_reply(1s);
        } catch (const std::exception&) {
        }
        return answered.has_value();
      },
      20s));
  // The request has no query, which this route answers with 400. The reply therefore comes from
  // the working service, and no refusal for too many connections would look like it.
  EXPECT_EQ(answered->status, 400);
  EXPECT_NE(errors().find("accepting again"), std::string::npos);
}

TEST(ServiceProgram, TakesAllDescriptorsItMayAndClampsTheConnectionCapToThem) {
  // A soft limit below the hard one, and a cap above the hard one.
  kestrune::testing::ServiceProcess service(limited(
      "ulimit -Sn 100",
      {"--max-connections", "1000000", "--trusted-proxy", "127.0.0.1", "--trusted-proxy", "::1"}));
  const pid_t pid = service.pid();

  rlimit mine{};
  // Limits are inherited, and `ulimit -Sn` lowers only the soft one. The hard limit of this
  // process is therefore also that of the service, and it is the number the warning has to name.
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string row;
  std::string expected = std::to_string(mine.rlim_max);
  bool found = false;
  while (std::getline(limits, row)) {
    if (!row.starts_with("Max open files")) continue;
    std::istringstream fields(row.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    // The service was started with a soft limit of 100. Equal values mean that it raised its soft
    // limit to the hard one at startup.
    EXPECT_EQ(soft, hard) << row;
    found = true;
  }
  // Without this check the test would pass unnoticed if the row were missing and nothing had been
  // compared.
  EXPECT_TRUE(found);
  const std::string err = service.errors();
  EXPECT_NE(err.find("--max-connections 1000000 is above the descriptor limit of " + expected),
            std::string::npos)
      << err;
}

TEST(ServiceProgram, RefusesTrustedProxiesThatAreNoAddress) {
  for (const char* bad : {"proxy.example", "10.0.0.0/8", "", "127.0.0.1:80"}) {
    kestrune::testing::TempDir dir;
    auto r = kestrune::testing::run({KESTRUNE_SERVICE, "--listen", "127.0.0.1:0", "--db",
                                     (dir.path() / "db").string(), "--files", dir.str(),
                                     "--trusted-proxy", bad});
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_EQ(r.out.find("listening on"), std::string::npos) << bad;
    EXPECT_NE(r.err.find("--trusted-proxy needs an IP address"), std::string::npos)
        << bad << ": " << r.err;
  }
}

// ---- TLS ----

struct CurlReply {
  CURLcode rc = CURLE_OK;
  long status = 0;
  std::string body;
};

CurlReply curl_get(const std::string& url, const std::string& ca_file) {
  CurlReply out;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Without this option libcurl may use signals for its timeouts, which does not go together with
  // a process that runs several threads, as the test does with its server.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
  // This authority is used in place of the default bundle. Checking the certificate and the host
  // name is on by default in libcurl, so the request succeeds only if the server's chain leads to
  // this file.
  curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  // The plus sign turns the lambda into a plain function pointer, which a variadic call needs. The
  // callback must return the number of bytes it was given, since libcurl takes any other count as
  // an error and aborts the transfer.
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char* d, std::size_t s, std::size_t n, void* o) {
        static_cast<std::string*>(o)->append(d, s * n);
        return s * n;
      });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out.body);
  out.rc = curl_easy_perform(h);
  // When no response arrived, for instance after a failed handshake, the status is 0. Callers
  // therefore look at `rc` first.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_cleanup(h);
  return out;
}

TEST_F(Network, ServesTlsWithItsCertificate) {
  kestrune::testing::TempDir dir;
  auto ca = kestrune::testing::make_test_ca(dir.path());
  ServerOptions options;
  options.tls = TlsFiles{ca.server_chain, ca.server_key};
  start(options);
  const std::string base = "https://127.0.0.1:" + std::to_string(server->port());

  auto ok = curl_get(base + "/fast", ca.ca_certificate.string());
  ASSERT_EQ(ok.rc, CURLE_OK) << curl_easy_strerror(ok.rc);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"fast":true})");

  // A client that trusts another authority refuses the service.
  kestrune::testing::TempDir other_dir;
  auto other = kestrune::testing::make_test_ca(other_dir.path());
  // The same URL has just worked with the right authority, so the only difference is whom the
  // client trusts. The exact error code rules out a failure for some other reason, such as a
  // refused connection.
  EXPECT_EQ(curl_get(base + "/fast", other.ca_certificate.string()).rc,
            CURLE_PEER_FAILED_VERIFICATION);

  // Plain HTTP on the TLS port gets no reply.
  RawConnection plain(server->port());
  ASSERT_TRUE(plain.send(request_head("GET", "/fast")));
  EXPECT_FALSE(plain.read_reply(5s));
}

TEST(TlsSetup, RefusesUnusableFiles) {
  kestrune::testing::TempDir dir;
  auto ca = kestrune::testing::make_test_ca(dir.path());
  kestrune::testing::TempDir other_dir;
  auto other = kestrune::testing::make_test_ca(other_dir.path());
  Router router;
  struct Case {
    const char* name;
    TlsFiles files;
  } cases[] = {
      {"missing certificate", {dir.path() / "none.pem", ca.server_key}},
      {"missing key", {ca.server_chain, dir.path() / "none.key"}},
      {"key of another certificate", {ca.server_chain, other.server_key}},
  };
  for (const auto& c : cases) {
    ServerOptions options;
    options.tls = c.files;
    // The error must come from the constructor, before anything is started. Each case has a single
    // defect, and in the last both files can be read but the key does not belong to the
    // certificate, so checking that the files exist is not enough.
    EXPECT_THROW(Server(router, "127.0.0.1", 0, options), std::runtime_error) << c.name;
  }
}

}  // namespace
}  // namespace kestrune::service
