/*
 * Runs a real MediaServer on the loopback address and talks to it over HTTP, one new connection
 * for each request. The fixture writes a patterned clip inside the work folder and a marked file
 * outside it, then starts the server on a scope that covers only the work folder. URLs are the
 * server's base URL, whose last segment is a secret, followed by the absolute file path. The tests
 * compare status, headers and bytes for whole files, ranges, refusals and a FIFO.
 */
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "shell/media_server.hpp"
#include "support/fifo_guard.hpp"
#include "support/test_support.hpp"

namespace kestrune::shell {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;

// Headers are keyed by the name as the server spelled it, so lookups are case-sensitive, and a
// repeated header keeps only its last value.
struct Reply {
  unsigned status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
};

// One request on its own connection; `host` overrides the Host header.
Reply fetch(const std::string& url, http::verb method = http::verb::get,
            const std::string& range = "", const std::string& host = "") {
  // url: http://127.0.0.1:PORT/rest
  auto after = url.substr(std::string("http://").size());
  auto slash = after.find('/');
  std::string hostport = after.substr(0, slash);
  std::string target = after.substr(slash);
  std::string port = hostport.substr(hostport.find(':') + 1);
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  beast::tcp_stream stream(io);
  stream.connect(resolver.resolve("127.0.0.1", port));
  http::request<http::empty_body> req{method, target, 11};
  // Only the header changes with `host`; the connection still goes to 127.0.0.1.
  req.set(http::field::host, host.empty() ? hostport : host);
  if (!range.empty()) req.set(http::field::range, range);
  http::write(stream, req);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  // A HEAD reply announces a Content-Length but carries no body. Without skip the parser would
  // wait for bytes that never come.
  if (method == http::verb::head || method == http::verb::options) parser.skip(true);
  http::read(stream, buf, parser);
  Reply r;
  r.status = parser.get().result_int();
  r.body = parser.get().body();
  for (const auto& f : parser.get())
    r.headers[std::string(f.name_string())] = std::string(f.value());
  return r;
}

class MediaServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp.path() / "work" / "SrcVideos");
    fs::create_directories(tmp.path() / "elsewhere");
    scope.set_work_dir((tmp.path() / "work").string());
    // The pattern repeats only after 251 bytes, because 7 and 251 share no factor, so a range
    // served from a slightly wrong offset fails the comparison.
    content = std::string(300000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
    testing::write_file(tmp.path() / "work" / "SrcVideos" / "clip one.mp4", content);
    testing::write_file(tmp.path() / "elsewhere" / "secret.mp4", "PRIVATE-BYTES");
    server = std::make_unique<MediaServer>(scope, "kestrune://app");
  }
  // Escapes spaces only, which is enough for the clip's name. Any other reserved character in a
  // path would go out as it is.
  static std::string encode(const fs::path& p) {
    std::string encoded;
    for (char c : p.string()) encoded += c == ' ' ? std::string("%20") : std::string(1, c);
    return encoded;
  }
  std::string url(const fs::path& p) const { return server->base_url() + encode(p); }

  testing::TempDir tmp;
  FsScope scope;
  std::string content;
  // Declared last so that it is destroyed first, before the scope it consults and the folder it
  // serves from.
  std::unique_ptr<MediaServer> server;
};

TEST_F(MediaServerTest, ServesWholeFilesAndSingleRanges) {
  const fs::path clip = tmp.path() / "work" / "SrcVideos" / "clip one.mp4";
  // The query must not become part of the file name; the clip is still found with it.
  auto whole = fetch(url(clip) + "?_t=123");
  EXPECT_EQ(whole.status, 200u);
  EXPECT_EQ(whole.body, content);
  EXPECT_EQ(whole.headers["Content-Type"], "video/mp4");
  EXPECT_EQ(whole.headers["Accept-Ranges"], "bytes");
  EXPECT_EQ(whole.headers["Access-Control-Allow-Origin"], "kestrune://app");

  // Range ends are inclusive. An end past the file is clamped, so 1000-400000 gives 299999 - 1000
  // + 1 = 299000 bytes.
  struct Case {
    std::string range;
    unsigned status;
    std::size_t from, length;
    std::string content_range;
  } cases[] = {
      {"bytes=0-99", 206, 0, 100, "bytes 0-99/300000"},
      {"bytes=299990-", 206, 299990, 10, "bytes 299990-299999/300000"},
      {"bytes=-5", 206, 299995, 5, "bytes 299995-299999/300000"},
      {"bytes=1000-400000", 206, 1000, 299000, "bytes 1000-299999/300000"},
  };
  for (const auto& c : cases) {
    auto r = fetch(url(clip), http::verb::get, c.range);
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.body, content.substr(c.from, c.length)) << c.range;
    EXPECT_EQ(r.headers["Content-Range"], c.content_range) << c.range;
  }
  // The last valid offset is 299999, so a start equal to the size already gets 416, with the size
  // in Content-Range.
  auto past = fetch(url(clip), http::verb::get, "bytes=300000-");
  EXPECT_EQ(past.status, 416u);
  EXPECT_EQ(past.headers["Content-Range"], "bytes */300000");
  auto preflight = fetch(url(clip), http::verb::options);
  EXPECT_EQ(preflight.status, 204u);
  EXPECT_EQ(preflight.headers["Access-Control-Allow-Headers"], "Range");
  EXPECT_EQ(preflight.headers["Access-Control-Allow-Origin"], "kestrune://app");
  // Content-Length must give the full size although no body follows.
  auto head = fetch(url(clip), http::verb::head);
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.headers["Content-Length"], "300000");
}

TEST_F(MediaServerTest, RefusesWhatThePageMayNotRead) {
  const fs::path clip = tmp.path() / "work" / "SrcVideos" / "clip one.mp4";
  // The link's own path lies in the work folder but its target does not, and the target decides.
  fs::create_symlink(tmp.path() / "elsewhere" / "secret.mp4",
                     tmp.path() / "work" / "SrcVideos" / "link.mp4");
  const std::string base = server->base_url();
  // Cuts the last segment off the base URL, leaving scheme, host and port.
  const std::string without_secret = base.substr(0, base.rfind('/'));
  // A missing or wrong secret answers 404, just like a missing file or a folder. With the right
  // secret, a path outside the scope or a foreign Host header answers 403.
  struct Case {
    std::string what, url, host;
    unsigned status;
  } cases[] = {
      {"outside the folders", url(tmp.path() / "elsewhere" / "secret.mp4"), "", 403},
      {"through a link", url(tmp.path() / "work" / "SrcVideos" / "link.mp4"), "", 403},
      {"climbing out",
       base + (tmp.path() / "work" / "SrcVideos").string() + "/../../elsewhere/secret.mp4", "",
       403},
      {"without the secret", without_secret + encode(clip), "", 404},
      {"a wrong secret", without_secret + "/0123" + encode(clip), "", 404},
      {"another host name", url(clip), "attacker.example:80", 403},
      {"a folder", url(tmp.path() / "work" / "SrcVideos"), "", 404},
      {"a missing file", url(tmp.path() / "work" / "SrcVideos" / "none.mp4"), "", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = fetch(c.url, http::verb::get, "", c.host);
    EXPECT_EQ(r.status, c.status) << c.what;
    // Checked apart from the status, since a reply with the right code could still carry the
    // file's bytes.
    EXPECT_EQ(r.body.find("PRIVATE-BYTES"), std::string::npos) << c.what;
  }
  // A folder picked in a dialog becomes readable.
  scope.allow_read_tree((tmp.path() / "elsewhere").string());
  EXPECT_EQ(fetch(url(tmp.path() / "elsewhere" / "secret.mp4")).body, "PRIVATE-BYTES");
}

// The server has two threads: a request that waited in the open of a FIFO took one for good,
// and two of them took the server.
TEST_F(MediaServerTest, AFifoIsRefusedWithoutWaiting) {
  const fs::path fifo = tmp.path() / "work" / "SrcVideos" / "pipe.mp4";
  testing::make_fifo(fifo);
  // Three rounds, one more than the server has threads, so that if each request held a thread the
  // last would find none free.
  for (int round = 0; round < 3; ++round) {
    Reply r;
    EXPECT_TRUE(testing::returns_without_waiting(
        fifo, [&] { r = fetch(url(fifo)); }, std::chrono::seconds(5)))
        << "request " << round;
    EXPECT_EQ(r.status, 404u) << "request " << round;
  }
  // An ordinary file must still be served after the refusals.
  auto clip =
      fetch(url(tmp.path() / "work" / "SrcVideos" / "clip one.mp4"), http::verb::get, "bytes=0-9");
  EXPECT_EQ(clip.status, 206u);
  EXPECT_EQ(clip.body, content.substr(0, 10));
}

}  // namespace
}  // namespace kestrune::shell
