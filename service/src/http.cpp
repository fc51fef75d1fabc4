#include "http.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <iostream>
#include <list>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "event_loop.hpp"
#include "hand_back.hpp"

namespace kestrune::service {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Request header blocks beyond this are answered 431.
constexpr std::size_t kHeaderLimit = 8 * 1024;
// After the last reply of a connection, what the client still sends is read and dropped for
// a moment, so that closing does not reset the connection before the client has read it.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 1024 * 1024;
// A pause before the next accept when the process has no descriptor left.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// A connection's read buffer: a request header, a chunk header or a trailer must fit in it.
constexpr std::size_t kReadBufferLimit = 16 * 1024;
// All chunk extensions of one request, which the service reads none of.
constexpr std::size_t kChunkExtensionLimit = 4 * 1024;
// Connections being refused at once (a 503 each, over TLS after a handshake); beyond them a
// new connection is closed at once.
constexpr std::size_t kMaxRefusing = 256;
// The pieces a file is read in where it cannot go to the socket by sendfile (TLS).
constexpr std::size_t kFileChunk = 256 * 1024;

using Clock = std::chrono::steady_clock;

}  // namespace

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::string> Request::header(std::string_view name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Request::param(std::string_view name) const {
  auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

Response Response::json(const nlohmann::json& value, unsigned status) {
  Response r;
  r.status = status;
  r.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

Response Response::envelope(int code, const std::string& message, const nlohmann::json& data,
                            unsigned status) {
  // Written out rather than dumped from an object of three, which would copy `data` into it;
  // the keys in the order dump() gives them.
  Response r;
  r.status = status;
  r.body = "{\"code\":" + std::to_string(code) + ",\"data\":";
  r.body += data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  r.body += ",\"message\":";
  r.body += nlohmann::json(message).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  r.body += '}';
  return r;
}

Response not_found() {
  // The cheapest reply there is, and a scanner's most frequent: built once.
  static const Response reply = Response::envelope(kNotFound, "Not found", nullptr, 404);
  return reply;
}

void Router::add(std::string method, std::string path, Handler handler, RouteOptions options) {
  exact_[{std::move(method), std::move(path)}] = Route{std::move(handler), options};
}

void Router::add_prefix(std::string method, std::string prefix, Handler handler,
                        RouteOptions options) {
  prefixed_.push_back({{std::move(method), std::move(prefix)}, Route{std::move(handler), options}});
}

void Router::add_inline(std::string method, std::string path, Handler handler,
                        std::size_t body_limit) {
  add(std::move(method), std::move(path), std::move(handler), RouteOptions{body_limit, true});
}

const Route* Router::find_exact(std::string_view method, std::string_view path) const {
  if (auto it = exact_.find({std::string(method), std::string(path)}); it != exact_.end())
    return &it->second;
  for (const auto& [key, route] : prefixed_)
    if (key.first == method && path.starts_with(key.second)) return &route;
  return nullptr;
}

const Route* Router::find(std::string_view method, std::string_view path) const {
  if (const Route* r = find_exact(method, path)) return r;
  // HEAD is GET without the body.
  if (method == "HEAD") return find_exact("GET", path);
  return nullptr;
}

bool Router::has_path(std::string_view path) const {
  return std::any_of(exact_.begin(), exact_.end(),
                     [&](const auto& e) { return e.first.second == path; });
}

Response no_route(const Router& router, std::string_view path) {
  if (router.has_path(path))
    return Response::envelope(kMethodNotAllowed, "Method not allowed", nullptr, 405);
  return not_found();
}

Response Router::route(const Request& request) const {
  const Route* r = find(request.method, request.path);
  if (!r) return no_route(*this, request.path);
  Outcome out = r->handler(request);
  while (auto* later = std::get_if<Later>(&out)) {
    std::promise<Outcome> next;
    later->start([&next](const std::exception_ptr& error, Outcome step) {
      if (error)
        next.set_exception(error);
      else
        next.set_value(std::move(step));
    });
    out = next.get_future().get();
  }
  return std::move(std::get<Response>(out));
}

namespace {
std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (plus_is_space && s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}
}  // namespace

std::string url_decode(std::string_view s) {
  return percent_decode(s, true);
}

std::optional<ListenAddress> parse_listen(std::string_view text) {
  ListenAddress out;
  std::string_view port;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    out.host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    auto colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
      return std::nullopt;
    out.host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  if (out.host.empty() || port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  out.port = static_cast<std::uint16_t>(value);
  return out;
}

std::optional<std::string> canonical_address(std::string_view text) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

TextMap parse_query(std::string_view query) {
  TextMap out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string name = url_decode(pair.substr(0, eq));
    std::string value =
        eq == std::string_view::npos ? std::string() : url_decode(pair.substr(eq + 1));
    out.emplace(std::move(name), std::move(value));
  }
  return out;
}

namespace {

using error_code = boost::system::error_code;

Response busy(const std::string& message) {
  return Response::envelope(kBusy, message, nullptr, 503);
}

Response body_too_large() {
  return Response::envelope(kBodyTooLarge, "Request body too large", nullptr, 413);
}

Response bad_request() {
  return Response::envelope(kBadRequest, "Bad request", nullptr, 400);
}

Response not_implemented() {
  return Response::envelope(kNotImplemented, "Transfer coding not implemented", nullptr, 501);
}

Response headers_too_large() {
  return Response::envelope(kHeadersTooLarge, "Request headers too large", nullptr, 431);
}

// A failed accept that concerns only the connection being accepted: try the next at once.
bool only_this_connection(const error_code& ec) {
  if (ec.category() != asio::error::get_system_category()) return false;
  switch (ec.value()) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

// An IPv4 client of a dual-stack socket is named by its IPv4 address.
std::string peer_text(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

// Holds a socket's partial frames back while it lives (TCP_CORK).
struct Cork {
  int fd;
  bool on;
  Cork(int f, bool enable) : fd(f), on(enable) { set(1); }
  ~Cork() { set(0); }
  void set(int value) const {
    if (on) ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
  }
};

bool bodiless_status(unsigned status) {
  return status / 100 == 1 || status == 204 || status == 304;
}

std::pair<std::string, std::string_view> split_target(std::string_view target) {
  auto q = target.find('?');
  std::string path = percent_decode(target.substr(0, q), false);
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  return {std::move(path), query};
}

void log_failure(const char* what, const std::string& peer, const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::cerr << what << peer << " failed: " << x.what() << std::endl;
  } catch (...) {
    std::cerr << what << peer << " failed" << std::endl;
  }
}

// What other threads hand back to one event loop (the answers for the requests of its
// connections), run there in one go.
class Mailbox final : public HandBack {
 public:
  explicit Mailbox(asio::io_context& loop) : loop_(loop) {}

 private:
  void deliver_all(std::vector<Work> work) override {
    {
      std::lock_guard lock(mutex_);
      const bool posted = !queued_.empty();  // a run is already on its way
      queued_.insert(queued_.end(), std::make_move_iterator(work.begin()),
                     std::make_move_iterator(work.end()));
      if (posted) return;
    }
    asio::post(loop_, [this] { run(); });
  }

  void run() {
    std::vector<Work> now;
    {
      std::lock_guard lock(mutex_);
      now.swap(queued_);
    }
    // One that fails must not take the rest of the run with it.
    for (auto& work : now) {
      try {
        work();
      } catch (...) {
        log_failure("a connection", "", std::current_exception());
      }
    }
  }

  asio::io_context& loop_;
  std::mutex mutex_;
  std::vector<Work> queued_;
};

}  // namespace

struct Server::Impl {
  // What a connection is doing, for choosing the one that gives way when the slots run out.
  enum Phase : int {
    kOpening,  // its handshake or its first request's header
    kIdle,     // waiting for its next request, or lingering after its last reply
    kHeader,   // reading a later request's header
    kWorking,  // reading a body, in a handler or writing a reply
  };

  struct Conn {
    std::string peer;
    bool per_peer;                   // counted against the per-peer cap (a trusted proxy is not)
    asio::any_io_executor executor;  // the connection's event loop
    std::atomic<int> phase{kOpening};
    std::atomic<Clock::rep> since{Clock::now().time_since_epoch().count()};
    // Guarded by slots_mutex.
    bool gave_way = false;
    std::list<std::shared_ptr<Conn>>::iterator at;
    // On its loop only: the stream, while it exists.
    beast::tcp_stream* stream = nullptr;

    void set(Phase p) {
      since.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      phase.store(p, std::memory_order_relaxed);
    }
  };

  const Router& router;
  const ServerOptions options;
  std::vector<std::string> trusted;  // canonical addresses
  std::optional<asio::ssl::context> tls;

  mutable std::mutex slots_mutex;
  std::size_t open = 0;
  std::unordered_map<std::string, std::size_t> per_peer;
  std::list<std::shared_ptr<Conn>> conns;  // oldest first
  std::atomic<std::size_t> pool_load{0};
  std::atomic<std::size_t> refusing{0};
  std::atomic<std::size_t> waiting{0};  // requests whose reply is to come, and those refused
  std::mutex waiting_mutex;
  std::condition_variable none_waiting;

  // Declared after what the connections' frames refer to: the io_contexts destroy the frames
  // of connections still open when they go. Each thread runs an event loop of its own, the
  // first of them `io`, which also accepts: a connection lives on one loop, so that its
  // coroutine and its timers never need a strand, and the threads share no scheduler lock.
  asio::io_context io{1};
  std::vector<std::unique_ptr<asio::io_context>> loops;  // the other threads'
  // Each loop's, `io`'s first.
  std::vector<std::unique_ptr<Mailbox>> mailboxes;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  std::size_t next_loop = 0;  // on the accepting thread only
  std::mutex loops_mutex;     // loops and stopping, between serve_on and stop
  bool stopping = false;
  tcp::acceptor acceptor;
  asio::thread_pool pool;
  std::vector<std::thread> threads;

  Impl(const Router& r, const std::string& host, std::uint16_t port, ServerOptions o)
      : router(r), options(std::move(o)), acceptor(io), pool(std::max(1u, options.workers)) {
    for (const auto& proxy : options.trusted_proxies) {
      auto address = canonical_address(proxy);
      if (!address)
        throw std::invalid_argument("a trusted proxy must be an IP address, not " + proxy);
      trusted.push_back(*address);
    }
    if (options.tls) tls.emplace(make_tls_context(*options.tls));
    bind(host, port);
  }

  ~Impl() {
    stop();
    for (auto& t : threads)
      if (t.joinable()) t.join();
    pool.join();
    // A reply still to come is sent to a loop that has stopped, but the work that sends it
    // must not outlive what it refers to.
    std::unique_lock lock(waiting_mutex);
    none_waiting.wait(lock, [&] { return waiting.load() == 0; });
  }

  static asio::ssl::context make_tls_context(const TlsFiles& files) {
    asio::ssl::context ctx(asio::ssl::context::tls_server);
    ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                    asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    error_code ec;
    ctx.use_certificate_chain_file(files.certificate_chain.string(), ec);
    if (ec)
      throw std::runtime_error("cannot use the TLS certificate " +
                               files.certificate_chain.string() + ": " + ec.message());
    ctx.use_private_key_file(files.private_key.string(), asio::ssl::context::pem, ec);
    if (ec)
      throw std::runtime_error("cannot use the TLS key " + files.private_key.string() + ": " +
                               ec.message());
    if (SSL_CTX_check_private_key(ctx.native_handle()) != 1)
      throw std::runtime_error("the TLS key " + files.private_key.string() +
                               " does not match the certificate");
    return ctx;
  }

  // The first address of `host` that binds.
  void bind(const std::string& host, std::uint16_t port) {
    tcp::resolver resolver(io);
    auto found = resolver.resolve(host, std::to_string(port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service);
    error_code last = asio::error::host_not_found;
    for (const auto& entry : found) {
      error_code ec;
      tcp::endpoint ep = entry.endpoint();
      acceptor.open(ep.protocol(), ec);
      if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) acceptor.bind(ep, ec);
      if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
      if (!ec) return;
      last = ec;
      error_code ignored;
      acceptor.close(ignored);
    }
    throw std::system_error(last, "cannot listen on " + host + ":" + std::to_string(port));
  }

  bool is_trusted(std::string_view address) const {
    return std::find(trusted.begin(), trusted.end(), address) != trusted.end();
  }

  // The client of a request: behind a trusted proxy, the right-most address of X-Forwarded-For
  // that is not one of them (what a proxy of ours appended); a malformed entry ends the walk,
  // since what stands left of it cannot be told apart from what a client made up.
  std::string client_of(const std::string& peer, const http::fields& fields) const {
    if (!is_trusted(peer)) return peer;
    std::vector<std::string_view> hops;
    auto [first, last] = fields.equal_range("X-Forwarded-For");
    for (auto it = first; it != last; ++it) {
      std::string_view list(it->value().data(), it->value().size());
      for (;;) {
        auto comma = list.find(',');
        std::string_view hop = list.substr(0, comma);
        while (!hop.empty() && (hop.front() == ' ' || hop.front() == '\t')) hop.remove_prefix(1);
        while (!hop.empty() && (hop.back() == ' ' || hop.back() == '\t')) hop.remove_suffix(1);
        hops.push_back(hop);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
    }
    std::string client = peer;
    for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
      auto address = canonical_address(*hop);
      if (!address) break;
      client = std::move(*address);
      if (!is_trusted(client)) break;
    }
    return client;
  }

  // The connection that gives way to a new one (of `peer` only, when given): the longest idle,
  // else the one longest in its handshake or header; none when every one is in a request. Its
  // slot is freed at once. Called with slots_mutex held.
  std::shared_ptr<Conn> give_way(const std::string* peer) {
    std::shared_ptr<Conn> idlest, slowest;
    Clock::rep idle_since = 0, slow_since = 0;
    for (const auto& c : conns) {
      if (peer && c->peer != *peer) continue;
      const int phase = c->phase.load(std::memory_order_relaxed);
      const Clock::rep since = c->since.load(std::memory_order_relaxed);
      if (phase == kIdle) {
        if (!idlest || since < idle_since) idlest = c, idle_since = since;
      } else if (phase != kWorking && !idlest) {
        if (!slowest || since < slow_since) slowest = c, slow_since = since;
      }
    }
    auto victim = idlest ? idlest : slowest;
    if (victim) {
      victim->gave_way = true;
      unlink(*victim);
    }
    return victim;
  }

  // Called with slots_mutex held.
  void unlink(Conn& c) {
    conns.erase(c.at);
    --open;
    if (c.per_peer) {
      auto it = per_peer.find(c.peer);
      if (it != per_peer.end() && --it->second == 0) per_peer.erase(it);
    }
  }

  // A connection slot for `peer`, when needed by closing an idle or slow connection; null when
  // the caps are reached and every connection is in a request.
  std::shared_ptr<Conn> admit(const std::string& peer, const asio::any_io_executor& executor) {
    std::shared_ptr<Conn> victim;
    auto conn = std::make_shared<Conn>();
    conn->peer = peer;
    conn->per_peer = !is_trusted(peer);
    conn->executor = executor;
    {
      std::lock_guard lock(slots_mutex);
      auto mine = per_peer.find(peer);
      if (conn->per_peer && mine != per_peer.end() &&
          mine->second >= options.max_connections_per_peer) {
        // The peer's own connection makes room; that frees a slot in all too.
        victim = give_way(&peer);
        if (!victim) return nullptr;
      } else if (open >= options.max_connections) {
        victim = give_way(nullptr);
        if (!victim) return nullptr;
      }
      ++open;
      if (conn->per_peer) ++per_peer[peer];
      conn->at = conns.insert(conns.end(), conn);
    }
    if (victim)
      asio::post(victim->executor, [victim] {
        error_code ignored;
        if (victim->stream) victim->stream->socket().close(ignored);
      });
    return conn;
  }

  void release(Conn& c) {
    std::lock_guard lock(slots_mutex);
    if (!c.gave_way) unlink(c);
  }

  // Holds a connection's slot (or its place among those being refused) for its lifetime, and
  // lets another connection close its stream while that exists.
  struct Slot {
    Impl* impl;
    std::shared_ptr<Conn> conn;  // null: the connection is refused
    Slot(Impl* i, std::shared_ptr<Conn> c) : impl(i), conn(std::move(c)) {
      if (!conn) ++impl->refusing;
    }
    ~Slot() {
      if (conn) {
        conn->stream = nullptr;
        impl->release(*conn);
      } else {
        --impl->refusing;
      }
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
  };

  static Response handler_failed(const Request& request, const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      std::cerr << "handler failed for " << request.method << " " << request.path << " from "
                << request.peer << ": " << e.what() << std::endl;
    } catch (...) {
      std::cerr << "handler failed for " << request.method << " " << request.path << " from "
                << request.peer << std::endl;
    }
    return Response::envelope(kInternalError, "Internal error", nullptr, 500);
  }

  Outcome run(const Route& route, const Request& request) {
    try {
      return route.handler(request);
    } catch (...) {
      return handler_failed(request, std::current_exception());
    }
  }

  // Runs the handler on the worker pool; 503 when that pool has as much work as it may queue.
  asio::awaitable<Outcome> run_on_pool(const Route& route, const Request& request) {
    const std::size_t capacity = std::max(1u, options.workers) + options.max_queued;
    if (pool_load.fetch_add(1) >= capacity) {
      pool_load.fetch_sub(1);
      co_return busy("The service is busy, try again later");
    }
    co_return co_await asio::co_spawn(
        pool,
        [this, &route, &request]() -> asio::awaitable<Outcome> {
          struct Done {
            std::atomic<std::size_t>& load;
            ~Done() { load.fetch_sub(1); }
          } done{pool_load};
          co_return run(route, request);
        },
        asio::use_awaitable);
  }

  // The reply a handler answered, once it is there: each step still to come is waited for on
  // this connection's loop, holding no thread.
  asio::awaitable<Response> reply_of(Outcome out, const Request& request) {
    HandBack* mailbox = &EventLoop::current()->hand_back();
    while (auto* pending = std::get_if<Later>(&out)) {
      if (waiting.fetch_add(1) >= options.max_waiting) {
        end_waiting();
        co_return busy("The service is busy, try again later");
      }
      Later later = std::move(*pending);
      auto token = asio::as_tuple(asio::use_awaitable);
      auto start = [this, mailbox, &later](auto handler) {
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        auto finish = [this, mailbox, held](const std::exception_ptr& e, Outcome step) {
          mailbox->deliver(
              [held, e, step = std::move(step)]() mutable { (*held)(e, std::move(step)); });
          end_waiting();
        };
        try {
          later.start(finish);
        } catch (...) {
          finish(std::current_exception(), Response{});
        }
      };
      auto [error, step] =
          co_await asio::async_initiate<decltype(token), void(std::exception_ptr, Outcome)>(start,
                                                                                            token);
      if (error) co_return handler_failed(request, error);
      out = std::move(step);
    }
    co_return std::move(std::get<Response>(out));
  }

  void end_waiting() {
    // Under the mutex: the destructor may go on the moment it sees none waiting.
    std::lock_guard lock(waiting_mutex);
    if (waiting.fetch_sub(1) == 1) none_waiting.notify_all();
  }

  template <class Stream, class Body>
  asio::awaitable<bool> write_message(Stream& stream, http::response<Body>& res) {
    auto& lowest = beast::get_lowest_layer(stream);
    http::response_serializer<Body> sr(res);
    // Each write that moves bytes gives the client another stall_timeout to take the next.
    while (!sr.is_done()) {
      lowest.expires_after(options.stall_timeout);
      error_code ec;
      co_await http::async_write_some(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
    }
    co_return true;
  }

  // The file's bytes from `offset` to `size`, read in large pieces (TLS has no sendfile).
  template <class Stream>
  asio::awaitable<bool> copy_file(Stream& stream, int fd, std::uint64_t offset,
                                  std::uint64_t size) {
    auto& lowest = beast::get_lowest_layer(stream);
    std::unique_ptr<char[]> chunk(new char[kFileChunk]);
    while (offset < size) {
      const ssize_t n = ::pread(fd, chunk.get(), std::min<std::uint64_t>(kFileChunk, size - offset),
                                static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) co_return false;  // unreadable, or shorter than it was
      offset += static_cast<std::uint64_t>(n);
      asio::const_buffer left(chunk.get(), static_cast<std::size_t>(n));
      while (left.size() > 0) {
        lowest.expires_after(options.stall_timeout);
        error_code ec;
        const std::size_t sent =
            co_await stream.async_write_some(left, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
        left += sent;
      }
    }
    lowest.expires_never();
    co_return true;
  }

  // The file's bytes straight from the page cache to the socket.
  asio::awaitable<bool> send_file(beast::tcp_stream& stream, int fd, std::uint64_t size) {
    using namespace asio::experimental::awaitable_operators;
    auto& socket = stream.socket();
    error_code ec;
    socket.native_non_blocking(true, ec);
    if (ec) co_return co_await copy_file(stream, fd, 0, size);
    off_t offset = 0;
    std::optional<asio::steady_timer> stall;
    while (static_cast<std::uint64_t>(offset) < size) {
      const ssize_t n =
          ::sendfile(socket.native_handle(), fd, &offset,
                     std::min<std::uint64_t>(size - static_cast<std::uint64_t>(offset), 1 << 30));
      if (n > 0) continue;
      if (n == 0) co_return false;  // the file is shorter than it was
      if (errno == EINTR) continue;
      if (errno == EINVAL || errno == ENOSYS)
        co_return co_await copy_file(stream, fd, static_cast<std::uint64_t>(offset), size);
      if (errno != EAGAIN) co_return false;
      // The client has not taken what was sent: wait, but not longer than stall_timeout.
      if (!stall) stall.emplace(socket.get_executor());
      stall->expires_after(options.stall_timeout);
      auto done = co_await (
          socket.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable)) ||
          stall->async_wait(asio::as_tuple(asio::use_awaitable)));
      if (done.index() != 0 || std::get<0>(std::get<0>(done))) co_return false;
    }
    co_return true;
  }

  template <class Fields>
  static void fill_header(http::response_header<Fields>& h, const Response& out, bool bodiless) {
    h.result(out.status);
    if (!bodiless) h.set(http::field::content_type, out.content_type);
    for (const auto& [k, v] : out.headers) h.set(k, v);
  }

  // Writes `out`; true when the connection stays open for another request.
  template <class Stream>
  asio::awaitable<bool> respond(Stream& stream, Response out, unsigned version, bool keep_alive,
                                bool head) {
    if (out.file) {
      const int fd = ::open(out.file->c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        struct Closer {
          int fd;
          ~Closer() { ::close(fd); }
        } closer{fd};
        const auto size = static_cast<std::uint64_t>(st.st_size);
        http::response<http::empty_body> res{static_cast<http::status>(out.status), version};
        fill_header(res.base(), out, false);
        res.content_length(size);
        res.keep_alive(keep_alive);
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
          // The header leaves with the first of the file's bytes rather than in a packet of its
          // own.
          Cork cork(stream.socket().native_handle(), !head);
          if (!co_await write_message(stream, res)) co_return false;
          if (head) co_return keep_alive;
          co_return co_await send_file(stream, fd, size) && keep_alive;
        } else {
          if (!co_await write_message(stream, res)) co_return false;
          if (head) co_return keep_alive;
          co_return co_await copy_file(stream, fd, 0, size) && keep_alive;
        }
      }
      if (fd >= 0) ::close(fd);
      out = not_found();
    }
    const bool bodiless = bodiless_status(out.status);
    if (bodiless || head) {
      http::response<http::empty_body> res{static_cast<http::status>(out.status), version};
      fill_header(res.base(), out, bodiless);
      if (!bodiless) res.content_length(out.body.size());
      res.keep_alive(keep_alive);
      co_return co_await write_message(stream, res) && keep_alive;
    }
    http::response<http::string_body> res{static_cast<http::status>(out.status), version};
    fill_header(res.base(), out, false);
    res.body() = std::move(out.body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    co_return co_await write_message(stream, res) && keep_alive;
  }

  Request to_request(http::request<http::string_body>& raw, std::string path,
                     std::string_view query, const std::string& peer) const {
    Request r;
    r.method = std::string(raw.method_string());
    r.path = std::move(path);
    r.query = parse_query(query);
    for (const auto& field : raw)
      r.headers.emplace(
          lower_ascii(std::string_view(field.name_string().data(), field.name_string().size())),
          std::string(field.value()));
    r.body = std::move(raw.body());
    r.peer = client_of(peer, raw.base());
    return r;
  }

  // Feeds the parser from `buffer`, reading more as needed, until the header (or the whole
  // message) is in. The buffer's maximum bounds what must be held at once: a header, a chunk
  // header, a trailer. Parsing happens here, in the connection's coroutine, so that the
  // parser's exceptions (a trailer field too large for a header) are a malformed request.
  template <class Stream, class Parser>
  static asio::awaitable<error_code> parse(Stream& stream, beast::flat_buffer& buffer,
                                           Parser& parser, bool header_only) {
    auto done = [&] { return header_only ? parser.is_header_done() : parser.is_done(); };
    error_code ec;
    for (;;) {
      if (buffer.size() > 0) {
        try {
          buffer.consume(parser.put(buffer.data(), ec));
        } catch (const std::exception&) {
          co_return http::error::bad_field;
        }
        if (done()) co_return error_code{};
        if (ec && ec != http::error::need_more) co_return ec;
      }
      const std::size_t room = buffer.max_size() - buffer.size();
      if (room == 0) co_return http::error::buffer_overflow;
      const std::size_t n =
          co_await stream.async_read_some(buffer.prepare(std::min(room, kReadBufferLimit)),
                                          asio::redirect_error(asio::use_awaitable, ec));
      buffer.commit(n);
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
        co_return parser.got_some() ? error_code(http::error::partial_message)
                                    : error_code(http::error::end_of_stream);
      if (ec) co_return ec;
    }
  }

  // The reply to a request that cannot be read; none when the connection just ended or failed.
  static std::optional<Response> unreadable(const error_code& ec) {
    if (ec == http::error::header_limit) return headers_too_large();
    if (ec == http::error::body_limit) return body_too_large();
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
    if (ec.category() == http::make_error_code(http::error::bad_method).category())
      return bad_request();
    return std::nullopt;
  }

  // 400 or 501 for a request whose end is not clear, which a proxy in front may then take for
  // something else (a body for the next request); none when it is sound.
  static std::optional<Response> unclear_framing(const http::request_header<>& h) {
    auto count = [&](http::field f) {
      auto [first, last] = h.equal_range(f);
      return std::distance(first, last);
    };
    const auto hosts = count(http::field::host);
    if (hosts > 1 || (h.version() >= 11 && hosts == 0)) return bad_request();
    const auto lengths = count(http::field::content_length);
    if (lengths > 1) return bad_request();
    const auto codings = count(http::field::transfer_encoding);
    if (codings == 0) return std::nullopt;
    if (codings > 1 || lengths > 0 || h.version() < 11) return bad_request();
    if (!beast::iequals(h[http::field::transfer_encoding], "chunked")) return not_implemented();
    return std::nullopt;
  }

  // Requests of one connection, one after the other, until either side ends it.
  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, Conn& conn) {
    auto& lowest = beast::get_lowest_layer(stream);
    beast::flat_buffer buffer(kReadBufferLimit);
    // The first request's header is due from the accept (or the handshake) on.
    lowest.expires_after(options.header_timeout);
    for (bool first = true;; first = false) {
      error_code ec;
      if (!first) {
        if (buffer.size() == 0) {
          // Idle until the next request's first byte; then its header is due.
          conn.set(kIdle);
          lowest.expires_after(options.idle_timeout);
          const std::size_t n = co_await stream.async_read_some(
              buffer.prepare(kReadBufferLimit), asio::redirect_error(asio::use_awaitable, ec));
          buffer.commit(n);
          if (ec) co_return;
        }
        conn.set(kHeader);
        lowest.expires_after(options.header_timeout);
      }
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(boost::none);  // the route sets it once the header is read
      // The service reads no chunk extension: a few bytes of them are taken, no more.
      std::size_t extensions = 0;
      auto on_chunk = [&extensions](std::uint64_t, beast::string_view ext, error_code& e) {
        extensions += ext.size();
        if (extensions > kChunkExtensionLimit) e = http::error::bad_chunk_extension;
      };
      parser.on_chunk_header(on_chunk);
      ec = co_await parse(stream, buffer, parser, true);
      if (ec) {
        if (auto refusal = unreadable(ec))
          co_await respond(stream, std::move(*refusal), 11, false, false);
        co_return;
      }
      conn.set(kWorking);
      if (auto refusal = unclear_framing(parser.get().base())) {
        co_await respond(stream, std::move(*refusal), 11, false, false);
        co_return;
      }

      const auto& raw = parser.get();
      const unsigned version = raw.version();
      const std::string_view method(raw.method_string().data(), raw.method_string().size());
      auto [path, query] = split_target(std::string_view(raw.target().data(), raw.target().size()));
      const Route* route = router.find(method, path);
      const std::size_t limit = route ? route->options.body_limit : kDefaultBodyLimit;
      // Refused before a byte of the body is read; the connection cannot go on after that.
      if (auto length = parser.content_length(); length && *length > limit) {
        co_await respond(stream, body_too_large(), version, false, false);
        co_return;
      }
      parser.body_limit(limit);
      if (!parser.is_done()) {
        if (version >= 11 && beast::iequals(raw[http::field::expect], "100-continue")) {
          http::response<http::empty_body> go_on{http::status::continue_, version};
          if (!co_await write_message(stream, go_on)) co_return;
        }
        lowest.expires_after(options.idle_timeout);
        parser.eager(true);
        ec = co_await parse(stream, buffer, parser, false);
        if (ec) {
          if (auto refusal = unreadable(ec))
            co_await respond(stream, std::move(*refusal), 11, false, false);
          co_return;
        }
      }
      lowest
          .expires_never();  // a handler on the pool may take a while; the reply has its own limit

      const bool keep_alive = raw.keep_alive();
      const bool head = method == "HEAD";
      Request request = to_request(parser.get(), std::move(path), query, conn.peer);
      Outcome out;
      if (!route)
        out = no_route(router, request.path);
      else if (route->options.runs_inline || options.store_inline)
        out = run(*route, request);
      else
        out = co_await run_on_pool(*route, request);
      Response reply = co_await reply_of(std::move(out), request);
      if (!co_await respond(stream, std::move(reply), version, keep_alive, head)) co_return;
    }
  }

  // Ends the connection without cutting off a reply the client has not read yet.
  static asio::awaitable<void> linger(beast::tcp_stream& stream) {
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    stream.expires_after(kLingerTime);
    std::size_t dropped = 0;
    char scratch[16 * 1024];
    while (dropped < kLingerBytes) {
      std::size_t n = co_await stream.async_read_some(
          asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      dropped += n;
    }
  }

  template <class Stream>
  asio::awaitable<void> serve_or_refuse(Stream& stream, Conn* conn) {
    if (conn) {
      co_await serve(stream, *conn);
      conn->set(kIdle);  // lingering: the first to give way
    } else {
      co_await respond(stream, busy("Too many connections"), 11, false, false);
    }
  }

  asio::awaitable<void> connection(tcp::socket socket, std::shared_ptr<Conn> admitted) {
    Slot slot(this, std::move(admitted));
    Conn* conn = slot.conn.get();
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    if (tls) {
      beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls);
      auto& lowest = beast::get_lowest_layer(stream);
      if (conn) conn->stream = &lowest;
      lowest.expires_after(options.handshake_timeout);
      co_await stream.async_handshake(asio::ssl::stream_base::server,
                                      asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      co_await serve_or_refuse(stream, conn);
      lowest.expires_after(kLingerTime);
      co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
      if (lowest.socket().is_open()) co_await linger(lowest);
    } else {
      beast::tcp_stream stream(std::move(socket));
      if (conn) conn->stream = &stream;
      co_await serve_or_refuse(stream, conn);
      if (stream.socket().is_open()) co_await linger(stream);
    }
  }

  // The loop of the next connection, in turn.
  asio::io_context& loop_for_next() {
    const std::size_t n = next_loop++ % (loops.size() + 1);
    return n == 0 ? io : *loops[n - 1];
  }

  asio::awaitable<void> accept_loop() {
    asio::steady_timer pause(io);
    bool paused = false;
    for (;;) {
      tcp::socket socket(loop_for_next());
      error_code ec;
      co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (only_this_connection(ec)) continue;
        // Out of descriptors or memory: accepting again at once would fail again at once.
        if (!paused) std::cerr << "accepting paused: " << ec.message() << std::endl;
        paused = true;
        pause.expires_after(kAcceptPause);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      if (paused) std::cerr << "accepting again" << std::endl;
      paused = false;
      auto remote = socket.remote_endpoint(ec);
      if (ec) continue;
      std::string peer = peer_text(remote.address());
      auto executor = socket.get_executor();
      auto conn = admit(peer, executor);
      // Refusing takes a reply (over TLS a handshake first): only so many at once.
      if (!conn && refusing.load() >= kMaxRefusing) continue;
      asio::co_spawn(executor, connection(std::move(socket), std::move(conn)),
                     [peer = std::move(peer)](const std::exception_ptr& e) {
                       if (e) log_failure("connection from ", peer, e);
                     });
    }
  }

  void start_accepting() {
    asio::co_spawn(io, accept_loop(), [this](const std::exception_ptr& e) {
      if (!e) return;
      log_failure("accepting on ", acceptor.is_open() ? "the listening socket" : "a closed socket",
                  e);
      auto again = std::make_shared<asio::steady_timer>(io, kAcceptPause);
      again->async_wait([this, again](error_code ec) {
        if (!ec) start_accepting();
      });
    });
  }

  // Runs an event loop until stop(). An exception a handler lets out ends only that handler's
  // connection, never the service.
  static void run_io(asio::io_context& loop, Mailbox& mailbox) {
    // What others keep on the loop ends here, on its thread, once the loop has stopped.
    EventLoop here(loop, mailbox);
    for (;;) {
      try {
        loop.run();
        return;
      } catch (...) {
        log_failure("a connection", "", std::current_exception());
      }
    }
  }

  // Starts accepting on `total` event loops, with as many new threads less `caller` (the
  // calling thread runs `io` then).
  void serve_on(unsigned total, bool caller) {
    {
      std::lock_guard lock(loops_mutex);
      mailboxes.push_back(std::make_unique<Mailbox>(io));
      for (unsigned i = 1; i < total; ++i) {
        loops.push_back(std::make_unique<asio::io_context>(1));
        mailboxes.push_back(std::make_unique<Mailbox>(*loops.back()));
        keep_running.push_back(asio::make_work_guard(*loops.back()));
        if (stopping) loops.back()->stop();
      }
    }
    start_accepting();
    if (!caller) threads.emplace_back([this] { run_io(io, *mailboxes.front()); });
    for (std::size_t i = 0; i < loops.size(); ++i)
      threads.emplace_back([this, i] { run_io(*loops[i], *mailboxes[i + 1]); });
  }

  void stop() {
    std::lock_guard lock(loops_mutex);
    stopping = true;
    io.stop();
    for (auto& loop : loops) loop->stop();
  }
};

Server::Server(const Router& router, const std::string& host, std::uint16_t port,
               ServerOptions options)
    : impl_(std::make_unique<Impl>(router, host, port, std::move(options))) {}

Server::~Server() = default;

std::uint16_t Server::port() const {
  return impl_->acceptor.local_endpoint().port();
}

std::string Server::address() const {
  return impl_->acceptor.local_endpoint().address().to_string();
}

std::size_t Server::open_connections() const {
  std::lock_guard lock(impl_->slots_mutex);
  return impl_->open;
}

void Server::start(unsigned threads) {
  impl_->serve_on(std::max(1u, threads), false);
}

void Server::run(unsigned threads) {
  impl_->serve_on(std::max(1u, threads), true);
  Impl::run_io(impl_->io, *impl_->mailboxes.front());
}

void Server::stop() {
  impl_->stop();
}

}  // namespace kestrune::service
