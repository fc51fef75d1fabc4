#include "http.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iostream>
#include <mutex>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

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

}  // namespace

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

nlohmann::json envelope(int code, const std::string& message, nlohmann::json data) {
  return {{"code", code}, {"message", message}, {"data", std::move(data)}};
}

std::optional<std::string> Request::header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Request::param(std::string_view name) const {
  auto it = query.find(std::string(name));
  if (it == query.end()) return std::nullopt;
  return it->second;
}

Response Response::json(const nlohmann::json& value, unsigned status) {
  Response r;
  r.status = status;
  r.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

Response not_found() { return Response::json(envelope(kNotFound, "Not found", nullptr), 404); }

void Router::add(std::string method, std::string path, Handler handler, RouteOptions options) {
  exact_[{std::move(method), std::move(path)}] = Route{std::move(handler), options};
}

void Router::add_prefix(std::string method, std::string prefix, Handler handler, RouteOptions options) {
  prefixed_.push_back({{std::move(method), std::move(prefix)}, Route{std::move(handler), options}});
}

void Router::add_inline(std::string method, std::string path, Handler handler, std::size_t body_limit) {
  add(std::move(method), std::move(path), std::move(handler), RouteOptions{body_limit, true});
}

const Route* Router::find_exact(std::string_view method, std::string_view path) const {
  if (auto it = exact_.find({std::string(method), std::string(path)}); it != exact_.end()) return &it->second;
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
  return std::any_of(exact_.begin(), exact_.end(), [&](const auto& e) { return e.first.second == path; });
}

Response no_route(const Router& router, std::string_view path) {
  if (router.has_path(path)) return Response::json(envelope(kMethodNotAllowed, "Method not allowed", nullptr), 405);
  return not_found();
}

Response Router::route(const Request& request) const {
  if (const Route* r = find(request.method, request.path)) return r->handler(request);
  return no_route(*this, request.path);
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

std::string url_decode(std::string_view s) { return percent_decode(s, true); }

std::optional<ListenAddress> parse_listen(std::string_view text) {
  ListenAddress out;
  std::string_view port;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    out.host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    auto colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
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

std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string name = url_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : url_decode(pair.substr(eq + 1));
    out.emplace(std::move(name), std::move(value));
  }
  return out;
}

namespace {

using error_code = boost::system::error_code;

Response busy(const std::string& message) { return Response::json(envelope(kBusy, message, nullptr), 503); }

Response body_too_large() {
  return Response::json(envelope(kBodyTooLarge, "Request body too large", nullptr), 413);
}

Response headers_too_large() {
  return Response::json(envelope(kHeadersTooLarge, "Request headers too large", nullptr), 431);
}

// A failed accept that concerns only the connection being accepted: try the next at once.
bool only_this_connection(const error_code& ec) {
  if (ec.category() != asio::error::get_system_category()) return false;
  switch (ec.value()) {
    case ECONNABORTED: case EPROTO: case ENETDOWN: case ENETUNREACH: case EHOSTDOWN: case EHOSTUNREACH:
    case ENONET: case ENOPROTOOPT: case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

// An IPv4 client of a dual-stack socket is named by its IPv4 address.
std::string peer_text(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

bool bodiless_status(unsigned status) { return status / 100 == 1 || status == 204 || status == 304; }

std::pair<std::string, std::string_view> split_target(std::string_view target) {
  auto q = target.find('?');
  std::string path = percent_decode(target.substr(0, q), false);
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  return {std::move(path), query};
}

}  // namespace

struct Server::Impl {
  const Router& router;
  const ServerOptions options;
  std::optional<asio::ssl::context> tls;

  mutable std::mutex slots_mutex;
  std::size_t open = 0;
  std::unordered_map<std::string, std::size_t> per_peer;
  std::atomic<std::size_t> pool_load{0};
  std::atomic<std::size_t> write_pool_load{0};

  // Declared after what the connections' frames refer to: the io_context destroys the frames
  // of connections still open when it goes.
  asio::io_context io;
  tcp::acceptor acceptor;
  asio::thread_pool pool;
  asio::thread_pool write_pool;
  std::vector<std::thread> threads;

  Impl(const Router& r, const std::string& host, std::uint16_t port, ServerOptions o)
      : router(r), options(std::move(o)), acceptor(io), pool(std::max(1u, options.workers)),
        write_pool(std::max(1u, options.writers)) {
    if (options.tls) tls.emplace(make_tls_context(*options.tls));
    bind(host, port);
  }

  ~Impl() {
    io.stop();
    for (auto& t : threads)
      if (t.joinable()) t.join();
    pool.join();
    write_pool.join();
  }

  static asio::ssl::context make_tls_context(const TlsFiles& files) {
    asio::ssl::context ctx(asio::ssl::context::tls_server);
    ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1 |
                    asio::ssl::context::single_dh_use);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    error_code ec;
    ctx.use_certificate_chain_file(files.certificate_chain.string(), ec);
    if (ec)
      throw std::runtime_error("cannot use the TLS certificate " + files.certificate_chain.string() + ": " +
                               ec.message());
    ctx.use_private_key_file(files.private_key.string(), asio::ssl::context::pem, ec);
    if (ec) throw std::runtime_error("cannot use the TLS key " + files.private_key.string() + ": " + ec.message());
    if (SSL_CTX_check_private_key(ctx.native_handle()) != 1)
      throw std::runtime_error("the TLS key " + files.private_key.string() + " does not match the certificate");
    return ctx;
  }

  // The first address of `host` that binds.
  void bind(const std::string& host, std::uint16_t port) {
    tcp::resolver resolver(io);
    auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service);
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

  // A connection slot for `peer`, or false when the caps are reached.
  bool admit(const std::string& peer) {
    std::lock_guard lock(slots_mutex);
    if (open >= options.max_connections) return false;
    auto& mine = per_peer[peer];
    if (mine >= options.max_connections_per_peer) {
      if (mine == 0) per_peer.erase(peer);
      return false;
    }
    ++mine;
    ++open;
    return true;
  }

  void release(const std::string& peer) {
    std::lock_guard lock(slots_mutex);
    --open;
    auto it = per_peer.find(peer);
    if (it != per_peer.end() && --it->second == 0) per_peer.erase(it);
  }

  struct Slot {
    Impl* impl;  // null: the connection was refused and holds no slot
    std::string peer;
    ~Slot() {
      if (impl) impl->release(peer);
    }
  };

  Response run(const Route& route, const Request& request) {
    try {
      return route.handler(request);
    } catch (const std::exception& e) {
      std::cerr << "handler failed for " << request.method << " " << request.path << ": " << e.what() << std::endl;
    } catch (...) {
      std::cerr << "handler failed for " << request.method << " " << request.path << std::endl;
    }
    return Response::json(envelope(kInternalError, "Internal error", nullptr), 500);
  }

  // Runs the handler on the worker pool (the writers' pool for a route that writes); 503 when
  // that pool has as much work as it may queue.
  asio::awaitable<Response> run_on_pool(const Route& route, const Request& request) {
    const bool writes = route.options.writes;
    std::atomic<std::size_t>& load = writes ? write_pool_load : pool_load;
    const std::size_t capacity = std::max(1u, writes ? options.writers : options.workers) + options.max_queued;
    if (load.fetch_add(1) >= capacity) {
      load.fetch_sub(1);
      co_return busy("The service is busy, try again later");
    }
    co_return co_await asio::co_spawn(
        writes ? write_pool : pool,
        [this, &route, &request, &load]() -> asio::awaitable<Response> {
          struct Done {
            std::atomic<std::size_t>& load;
            ~Done() { load.fetch_sub(1); }
          } done{load};
          co_return run(route, request);
        },
        asio::use_awaitable);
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

  template <class Fields>
  static void fill_header(http::response_header<Fields>& h, const Response& out, bool bodiless) {
    h.result(out.status);
    if (!bodiless) h.set(http::field::content_type, out.content_type);
    for (const auto& [k, v] : out.headers) h.set(k, v);
  }

  // Writes `out`; true when the connection stays open for another request.
  template <class Stream>
  asio::awaitable<bool> respond(Stream& stream, Response out, unsigned version, bool keep_alive, bool head) {
    if (out.file) {
      http::file_body::value_type file;
      error_code ec;
      file.open(out.file->c_str(), beast::file_mode::scan, ec);
      if (!ec) {
        if (head) {
          http::response<http::empty_body> res{static_cast<http::status>(out.status), version};
          fill_header(res.base(), out, false);
          res.content_length(file.size());
          res.keep_alive(keep_alive);
          co_return co_await write_message(stream, res) && keep_alive;
        }
        http::response<http::file_body> res{static_cast<http::status>(out.status), version};
        fill_header(res.base(), out, false);
        res.body() = std::move(file);
        res.keep_alive(keep_alive);
        res.prepare_payload();
        co_return co_await write_message(stream, res) && keep_alive;
      }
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

  static Request to_request(http::request<http::string_body>& raw, std::string path, std::string_view query,
                            const std::string& peer) {
    Request r;
    r.method = std::string(raw.method_string());
    r.path = std::move(path);
    r.query = parse_query(query);
    for (const auto& field : raw)
      r.headers.emplace(lower_ascii(std::string_view(field.name_string().data(), field.name_string().size())),
                        std::string(field.value()));
    r.body = std::move(raw.body());
    r.peer = peer;
    return r;
  }

  // Requests of one connection, one after the other, until either side ends it.
  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, const std::string& peer) {
    auto& lowest = beast::get_lowest_layer(stream);
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(boost::none);  // the route sets it once the header is read
      lowest.expires_after(options.idle_timeout);
      error_code ec;
      co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::header_limit) {
        co_await respond(stream, headers_too_large(), 11, false, false);
        co_return;
      }
      if (ec) co_return;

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
        co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == http::error::body_limit) {
          co_await respond(stream, body_too_large(), version, false, false);
          co_return;
        }
        if (ec) co_return;
      }
      lowest.expires_never();  // a handler on the pool may take a while; the reply has its own limit

      const bool keep_alive = raw.keep_alive();
      const bool head = method == "HEAD";
      Request request = to_request(parser.get(), std::move(path), query, peer);
      Response out;
      if (!route)
        out = no_route(router, request.path);
      else if (route->options.runs_inline)
        out = run(*route, request);
      else
        out = co_await run_on_pool(*route, request);
      if (!co_await respond(stream, std::move(out), version, keep_alive, head)) co_return;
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
      std::size_t n =
          co_await stream.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      dropped += n;
    }
  }

  template <class Stream>
  asio::awaitable<void> serve_or_refuse(Stream& stream, const std::string& peer, bool admitted) {
    if (admitted)
      co_await serve(stream, peer);
    else
      co_await respond(stream, busy("Too many connections"), 11, false, false);
  }

  asio::awaitable<void> connection(tcp::socket socket, std::string peer, bool admitted) {
    Slot slot{admitted ? this : nullptr, peer};
    if (tls) {
      beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls);
      auto& lowest = beast::get_lowest_layer(stream);
      lowest.expires_after(options.idle_timeout);
      error_code ec;
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      co_await serve_or_refuse(stream, peer, admitted);
      lowest.expires_after(kLingerTime);
      co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
      if (lowest.socket().is_open()) co_await linger(lowest);
    } else {
      beast::tcp_stream stream(std::move(socket));
      co_await serve_or_refuse(stream, peer, admitted);
      if (stream.socket().is_open()) co_await linger(stream);
    }
  }

  asio::awaitable<void> accept_loop() {
    asio::steady_timer pause(io);
    bool paused = false;
    for (;;) {
      // Each connection lives on its own strand: its coroutine and its stream's timer never
      // run at the same time on two threads.
      tcp::socket socket(asio::make_strand(io));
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
      const bool admitted = admit(peer);
      auto executor = socket.get_executor();
      asio::co_spawn(executor, connection(std::move(socket), std::move(peer), admitted), asio::detached);
    }
  }

  // Starts accepting and runs the io_context on `extra` new threads.
  void serve_on(unsigned extra) {
    asio::co_spawn(io, accept_loop(), asio::detached);
    for (unsigned i = 0; i < extra; ++i) threads.emplace_back([this] { io.run(); });
  }
};

Server::Server(const Router& router, const std::string& host, std::uint16_t port, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, host, port, std::move(options))) {}

Server::~Server() = default;

std::uint16_t Server::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string Server::address() const { return impl_->acceptor.local_endpoint().address().to_string(); }

std::size_t Server::open_connections() const {
  std::lock_guard lock(impl_->slots_mutex);
  return impl_->open;
}

void Server::start(unsigned threads) { impl_->serve_on(std::max(1u, threads)); }

void Server::run(unsigned threads) {
  impl_->serve_on(std::max(1u, threads) - 1);
  impl_->io.run();
}

void Server::stop() { impl_->io.stop(); }

}  // namespace kestrune::service
