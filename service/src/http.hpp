// A small HTTP/1.1 server on Boost.Beast, plain or over TLS: each connection is a coroutine
// on one of the event loops, one a thread, that take new connections in turn; requests are routed
// by method and path to plain handler functions. Handlers that use the store run on a bounded
// worker pool, so that a slow database never holds up the network threads; handlers that need no
// store run inline.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "reply_codes.hpp"

namespace kestrune::service {

// Reply codes of the JSON API.
using namespace kestrune::reply_code;

// Names to values, looked up by any kind of string without a copy.
using TextMap = std::map<std::string, std::string, std::less<>>;

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // without the query
  TextMap query;
  TextMap headers;  // names in lower case
  std::string body;
  std::string peer;  // the client's IP address as text ("127.0.0.1", "::1")

  // The header's value, or none. `name` in lower case.
  std::optional<std::string> header(std::string_view name) const;
  // The query parameter's value, or none.
  std::optional<std::string> param(std::string_view name) const;
};

struct Response {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
  // When set, the file's bytes are the body (streamed, with its length).
  std::optional<std::filesystem::path> file;
  std::vector<std::pair<std::string, std::string>> headers;

  static Response json(const nlohmann::json& value, unsigned status = 200);
  // The reply envelope {code, message, data} as JSON.
  static Response envelope(int code, const std::string& message, const nlohmann::json& data,
                           unsigned status = 200);
};

// The 404 reply of a path or file that is not there (data null).
Response not_found();

// A reply that waits for work done elsewhere (a read of the database, the commit of a write):
// `start` is called once, on the network thread that serves the request, with the function
// that goes on with it. That may be called from any thread, with what the work answered: the
// reply, or the next step (itself started on the network thread); or with the exception that
// ended the work. The request lives until the reply is sent.
struct Later;
using Finish = std::function<void(const std::exception_ptr&, std::variant<Response, Later>)>;
struct Later {
  std::function<void(Finish)> start;
};
// What a handler answers: the reply, or the reply to come.
using Outcome = std::variant<Response, Later>;

using Handler = std::function<Outcome(const Request&)>;

// The body a route takes when it names no limit: enough for the small JSON objects of the API.
inline constexpr std::size_t kDefaultBodyLimit = 8 * 1024;

struct RouteOptions {
  // The largest request body the route takes; a larger one is answered 413 before it is read.
  std::size_t body_limit = kDefaultBodyLimit;
  // The handler never waits for a store (it touches none, or only through the forms that
  // answer later): it runs on the network thread and never waits for the pool.
  bool runs_inline = false;
};

struct Route {
  Handler handler;
  RouteOptions options;
};

class Router {
 public:
  // Handlers run on the worker pool unless `options.runs_inline`.
  void add(std::string method, std::string path, Handler handler, RouteOptions options = {});
  // Paths that start with `prefix` (a GET handler for files below a folder, say).
  void add_prefix(std::string method, std::string prefix, Handler handler,
                  RouteOptions options = {});
  // A handler that needs no store, run inline.
  void add_inline(std::string method, std::string path, Handler handler,
                  std::size_t body_limit = kDefaultBodyLimit);

  // The route of `method` and `path`, or null. HEAD falls back to the GET route.
  const Route* find(std::string_view method, std::string_view path) const;
  // True when `path` has a route for some other method (405 rather than 404).
  bool has_path(std::string_view path) const;
  // Runs the request's handler on the calling thread, waiting for a reply that comes later:
  // the 404/405 replies when there is none.
  Response route(const Request& request) const;

 private:
  const Route* find_exact(std::string_view method, std::string_view path) const;
  std::map<std::pair<std::string, std::string>, Route, std::less<>> exact_;
  std::vector<std::pair<std::pair<std::string, std::string>, Route>> prefixed_;
};

// The reply when no route matches: 405 when the path exists for another method, else 404.
Response no_route(const Router& router, std::string_view path);

// ASCII letters in lower case; every other byte as it is.
std::string lower_ascii(std::string_view s);
// Percent-decoding of a query component ('+' is a space).
std::string url_decode(std::string_view s);
// "a=1&b=x%20y" -> {a: 1, b: x y}; a repeated name keeps its first value.
TextMap parse_query(std::string_view query);

// "HOST:PORT" with a decimal port of 0 to 65535; HOST a name, an IPv4 address or an IPv6
// address in brackets ("[::1]:8787"). None when it is not of that form.
struct ListenAddress {
  std::string host;
  std::uint16_t port = 0;
};
std::optional<ListenAddress> parse_listen(std::string_view text);

// The text of an IP address as this server names peers ("203.0.113.5", "2001:db8::1"; an
// IPv4-mapped IPv6 address as IPv4), or none when `text` is no IP address.
std::optional<std::string> canonical_address(std::string_view text);

struct TlsFiles {
  std::filesystem::path certificate_chain;  // PEM: the server's certificate, then its issuers
  std::filesystem::path private_key;        // PEM
};

struct ServerOptions {
  // Waiting for the next request on an open connection, and reading a request's body.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // The whole request header, from its first byte (from the accept for a connection's first
  // request), and the TLS handshake: a client sends either at once, a slow one only holds a slot.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(10);
  // Writing a reply: a connection whose reply makes no progress for this long is closed.
  std::chrono::milliseconds stall_timeout = std::chrono::seconds(60);
  // Connections open at once, in all and from one peer address. When a cap is reached, an idle
  // connection (waiting for its next request, then one still sending its header or handshake,
  // the longest waiting first) is closed to make room; with none of those, the new connection
  // is answered 503 and closed. A desktop client holds a few connections at a time.
  std::size_t max_connections = 4096;
  std::size_t max_connections_per_peer = 32;
  // Threads of the worker pool, and how many store requests may wait for one; beyond that a
  // request is answered 503. A request whose reply waits for a commit holds no worker
  // meanwhile; at most `max_waiting` such requests wait at once, beyond that a request is
  // answered 503.
  unsigned workers = 4;
  std::size_t max_queued = 512;
  // The store answers at once (an embedded database file on this machine, whose readers
  // never wait for its writer): handlers run on the network thread that read the request,
  // without the two hand-overs to a worker and back.
  bool store_inline = false;
  std::size_t max_waiting = 4096;
  // Serve TLS (1.2 and later) with these files; plain HTTP without.
  std::optional<TlsFiles> tls;
  // Peers (IP addresses) that are proxies of this service: a request through one of them is
  // from the right-most address of its X-Forwarded-For that is not such a proxy. They are
  // exempt from the per-peer cap, since all their clients share their address.
  std::vector<std::string> trusted_proxies;
};

class Server {
 public:
  // Binds at once (port 0 picks a free port); `host` may be a name, which is resolved.
  // Throws std::system_error when it cannot bind, std::runtime_error for unusable TLS files.
  Server(const Router& router, const std::string& host, std::uint16_t port,
         ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  // The address bound, as text (an IPv6 address without brackets).
  std::string address() const;
  // Connections open at this moment.
  std::size_t open_connections() const;
  // Serves on `threads` threads until stop(); returns at once.
  void start(unsigned threads);
  // Serves on the calling thread (plus `threads` - 1 more) until stop().
  void run(unsigned threads);
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrune::service
