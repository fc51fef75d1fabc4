/*
 * Serves local regular files over HTTP on the loopback address to callers who know a random path
 * prefix. The constructor binds the socket and fixes the base URL, then queues the accept loop and
 * starts two threads on one io_context. Each accepted socket gets its own coroutine, which reads
 * requests in turn; for each one, plan decides on a head and a byte span, and answer writes them
 * out. The access decisions sit in plan. The strings for origin, secret, host and base are set
 * before the threads start and only read afterwards, so they need no lock.
 */
#include "shell/media_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "shell/mime.hpp"
#include "shell/range.hpp"
#include "text.hpp"
#include "unique_fd.hpp"

namespace kestrune::shell {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kChunk = 256 * 1024;
// Limits each wait for a request and each single write, not a whole transfer.
constexpr auto kIdle = std::chrono::seconds(120);

// Turns "%2F" into 2 * 16 + 15 = 47, a slash. A percent sign without two hex digits after it is
// kept as it stands, so malformed input is never an error here.
std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A status without its own case gets the text of a 500, so a new status used in plan needs a case
// here.
const char* reason(unsigned status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 416:
      return "Range Not Satisfiable";
    default:
      return "Internal Server Error";
  }
}

}  // namespace

struct MediaServer::Impl {
  // Held by reference: the scope must outlive the server.
  const FsScope& scope;
  std::string origin;
  std::string secret = text::random_hex(16);
  asio::io_context io;
  // Built from io, so it must stay declared after it; members are destroyed in reverse order,
  // which also closes the acceptor while io still exists.
  tcp::acceptor acceptor{io};
  std::string host;  // what the Host header must say
  std::string base;
  std::vector<std::thread> threads;

  Impl(const FsScope& s, std::string o) : scope(s), origin(std::move(o)) {
    // Port 0 lets the system pick a free port; local_endpoint below tells which one it chose.
    tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
    acceptor.open(ep.protocol());
    acceptor.bind(ep);
    acceptor.listen();
    host = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    base = "http://" + host + "/" + secret;
  }

  // Builds the status line and headers up to and including the blank line. Each line in extra must
  // end with its own CRLF, or it would run into the Connection header.
  std::string head(unsigned status, std::string_view type, std::uint64_t length,
                   const std::string& extra, bool keep_alive) {
    std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    h += "Content-Type: " + std::string(type) + "\r\n";
    // HTTP forbids a Content-Length on a 204 answer.
    if (status != 204) h += "Content-Length: " + std::to_string(length) + "\r\n";
    h += "Accept-Ranges: bytes\r\nCache-Control: no-cache\r\n";
    h += "Access-Control-Allow-Origin: " + origin + "\r\n";
    h += "Access-Control-Expose-Headers: Content-Range, Content-Length, Accept-Ranges\r\n";
    h += extra;
    h += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    return h;
  }

  // A short text answer, whole.
  std::string text(const http::request<http::empty_body>& req, unsigned status,
                   std::string_view body, const std::string& extra = "") {
    std::string msg =
        head(status, "text/plain; charset=utf-8", body.size(), extra, req.keep_alive());
    // A HEAD request gets the length of the body it would have had, but not the body.
    if (req.method() != http::verb::head) msg += body;
    return msg;
  }

  // What to answer: either a whole text message, or a file's head plus a byte span of it.
  struct Plan {
    // Goes out first, and is the whole answer when length is 0.
    std::string head;
    unique_fd file;
    std::uint64_t start = 0;
    std::uint64_t length = 0;
  };

  // Fills p for one request. The early returns leave p.length at 0, so answer sends just p.head
  // for them.
  void plan(const http::request<http::empty_body>& req, Plan& p) {
    if (req.method() == http::verb::options) {
      // The preflight of the page's fetch with a Range header.
      p.head =
          head(204, "text/plain", 0,
               "Access-Control-Allow-Methods: GET, HEAD\r\nAccess-Control-Allow-Headers: Range\r\n"
               "Access-Control-Max-Age: 600\r\n",
               req.keep_alive());
      return;
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      p.head = text(req, 405, "method not allowed");
      return;
    }
    // A page elsewhere that resolves its own name to 127.0.0.1 must not read through us.
    if (std::string_view(req[http::field::host]) != host) {
      p.head = text(req, 403, "wrong host");
      return;
    }
    std::string_view target(req.target().data(), req.target().size());
    // The query is cut off before the path is compared; with no question mark, find gives npos and
    // substr keeps everything.
    target = target.substr(0, target.find('?'));
    const std::string prefix = "/" + secret + "/";
    if (!target.starts_with(prefix)) {
      p.head = text(req, 404, "not found");
      return;
    }
    // The prefix took the leading slash with it, so it is put back: what follows the prefix as
    // "home/a%20b.mp4" becomes "/home/a b.mp4". Decoding comes before the scope check, so that the
    // check sees the real name.
    const std::string path = "/" + percent_decode(target.substr(prefix.size()));
    std::filesystem::path resolved;
    try {
      // A refusal arrives as an exception, whose message becomes the body of the 403. The path
      // returned here is the one opened below, not the one requested.
      resolved = scope.check(path, Access::Read);
    } catch (const std::exception& e) {
      p.head = text(req, 403, e.what());
      return;
    }
    // Without waiting: opening a FIFO waits for a writer, and with it one of the server's
    // two threads; only a regular file is served.
    p.file.reset(::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    // The type is read from the open descriptor, so it describes the very file that would be sent.
    if (p.file.get() < 0 || ::fstat(p.file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      p.file.reset();
      // Before a double colon, lookup ignores functions, so text:: still names the namespace
      // although a member is called text.
      p.head = text(req, 404, "cannot open " + text::clip(path));
      return;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::string_view range_header(req[http::field::range]);
    ByteRange r = range_header.empty() ? ByteRange{} : parse_range(range_header, size);
    // The file is open by now, but p.length is still 0, so only this text is sent.
    if (r.kind == ByteRange::Unsatisfiable) {
      p.head = text(req, 416, "range not satisfiable",
                    "Content-Range: " + content_range(r, size) + "\r\n");
      return;
    }
    unsigned status = 200;
    std::string extra;
    p.length = size;
    if (r.kind == ByteRange::Partial) {
      // For "bytes=0-99" of a 1000-byte file this gives start 0, length 100 and "Content-Range:
      // bytes 0-99/1000".
      p.start = r.start;
      p.length = r.length();
      status = 206;
      extra = "Content-Range: " + content_range(r, size) + "\r\n";
    }
    p.head = head(status, mime_type(path), p.length, extra, req.keep_alive());
    // Must follow the call to head, which needs the real length for Content-Length; zeroing it
    // afterwards holds the body back.
    if (req.method() == http::verb::head) p.length = 0;
  }

  // Answers one request; false when the connection should end. (Every co_await operand
  // here is a named object: g++ 12 mishandles temporaries inside co_await expressions.)
  asio::awaitable<bool> answer(beast::tcp_stream& stream,
                               const http::request<http::empty_body>& req) {
    // Lives in the coroutine frame, because head_buffer only points into p.head and the write may
    // finish much later.
    Plan p;
    plan(req, p);
    boost::system::error_code ec;
    auto head_buffer = asio::buffer(p.head);
    // A reader that takes nothing cannot hold the connection past the deadline.
    stream.expires_after(kIdle);
    co_await asio::async_write(stream, head_buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    if (p.file.get() >= 0 && p.length > 0) {
      // The minimum is taken in 64 bits before the cast, so a huge length cannot be cut short
      // where size_t is narrower.
      std::vector<char> buf(static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, p.length)));
      std::uint64_t sent = 0;
      while (sent < p.length) {
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), p.length - sent));
        // May read less than asked; the loop goes on from sent. A full read of a 600 KiB span goes
        // out as 256, 256 and 88 KiB.
        ssize_t n = ::pread(p.file.get(), buf.data(), want, static_cast<off_t>(p.start + sent));
        if (n <= 0) co_return false;  // the file shrank: the promised length cannot be kept
        // Renewed for each chunk, so a long film is not cut off while its reader keeps taking
        // data.
        stream.expires_after(kIdle);
        auto chunk = asio::buffer(buf.data(), static_cast<std::size_t>(n));
        co_await asio::async_write(stream, chunk, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
        sent += static_cast<std::uint64_t>(n);
      }
    }
    co_return req.keep_alive();
  }

  asio::awaitable<void> connection(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // Kept across requests: a read may already hold the first bytes of the next one.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser handles one message only, hence a new one each round. With empty_body, a request
      // that carries a body ends in an error.
      http::request_parser<http::empty_body> parser;
      parser.header_limit(16 * 1024);
      stream.expires_after(kIdle);
      boost::system::error_code ec;
      co_await http::async_read(stream, buffer, parser,
                                asio::redirect_error(asio::use_awaitable, ec));
      // End of stream, timeout, oversized header and bad syntax all end the connection without an
      // answer.
      if (ec) break;
      if (!co_await answer(stream, parser.get())) break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  asio::awaitable<void> accept_loop() {
    asio::steady_timer pause(io);
    for (;;) {
      boost::system::error_code ec;
      // A strand per connection, so that its coroutine and its stream's timer never run at
      // once on the two threads.
      tcp::socket s(asio::make_strand(io));
      co_await acceptor.async_accept(s, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
        // The client gave up before it was accepted; the acceptor itself is fine, so there is no
        // need to pause.
        if (ec == asio::error::connection_aborted) continue;
        // Out of descriptors, say: trying again at once would only fail again at once.
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      // Fetched before the call, since the order in which arguments are evaluated is unspecified
      // and s is moved from in one of them.
      auto executor = s.get_executor();
      asio::co_spawn(executor, connection(std::move(s)), asio::detached);
    }
  }
};

MediaServer::MediaServer(const FsScope& scope, std::string origin)
    : impl_(std::make_unique<Impl>(scope, std::move(origin))) {
  // Queued before the threads start, because run returns at once when there is no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  // A video element keeps a few connections open; two threads keep seeking responsive.
  for (int i = 0; i < 2; ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
}

MediaServer::~MediaServer() {
  // Makes run return in both threads without waiting for open transfers. The joins must come
  // before impl_ is destroyed, as the threads use its io.
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
}

const std::string& MediaServer::base_url() const {
  return impl_->base;
}

}  // namespace kestrune::shell
