#include "http.hpp"

#include <algorithm>
#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace kestrune::service {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kBodyLimit = 16 * 1024 * 1024;
constexpr auto kIdleTimeout = std::chrono::seconds(60);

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

void Router::add(std::string method, std::string path, Handler handler) {
  exact_[{std::move(method), std::move(path)}] = std::move(handler);
}

void Router::add_prefix(std::string method, std::string prefix, Handler handler) {
  prefixed_.push_back({{std::move(method), std::move(prefix)}, std::move(handler)});
}

Response Router::route(const Request& request) const {
  if (auto it = exact_.find({request.method, request.path}); it != exact_.end()) return it->second(request);
  for (const auto& [key, handler] : prefixed_)
    if (key.first == request.method && request.path.starts_with(key.second)) return handler(request);
  bool other_method = std::any_of(exact_.begin(), exact_.end(), [&](const auto& e) { return e.first.second == request.path; });
  if (other_method) return Response::json(envelope(kMethodNotAllowed, "Method not allowed", nullptr), 405);
  return not_found();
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

struct Server::Impl {
  const Router& router;
  asio::io_context io;
  tcp::acceptor acceptor;
  std::vector<std::thread> threads;

  Impl(const Router& r, const std::string& host, std::uint16_t port) : router(r), acceptor(io) {
    tcp::endpoint ep(asio::ip::make_address(host), port);
    acceptor.open(ep.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
  }

  Request to_request(const http::request<http::string_body>& raw) {
    Request r;
    r.method = std::string(raw.method_string());
    std::string_view target(raw.target().data(), raw.target().size());
    auto q = target.find('?');
    r.path = percent_decode(target.substr(0, q), false);
    if (q != std::string_view::npos) r.query = parse_query(target.substr(q + 1));
    for (const auto& field : raw)
      r.headers.emplace(lower_ascii(std::string_view(field.name_string().data(), field.name_string().size())),
                        std::string(field.value()));
    r.body = raw.body();
    return r;
  }

  // Writes `out` with `body` as its body; true when the connection stays open for another request.
  template <class Body>
  static asio::awaitable<bool> send(beast::tcp_stream& stream, const Response& out, unsigned version, bool keep_alive,
                                    typename Body::value_type body) {
    http::response<Body> res{static_cast<http::status>(out.status), version};
    res.set(http::field::content_type, out.content_type);
    for (const auto& [k, v] : out.headers) res.set(k, v);
    res.body() = std::move(body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    boost::system::error_code ec;
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec && keep_alive;
  }

  asio::awaitable<void> connection(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      stream.expires_after(kIdleTimeout);
      boost::system::error_code ec;
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == http::error::body_limit) {
          http::response<http::string_body> res{http::status::payload_too_large, 11};
          res.set(http::field::content_type, "application/json");
          res.body() = envelope(kBodyTooLarge, "Request body too large", nullptr).dump();
          res.prepare_payload();
          co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
        }
        break;
      }
      const auto& raw = parser.get();
      const bool keep_alive = raw.keep_alive();
      const unsigned version = raw.version();
      Response out;
      try {
        out = router.route(to_request(raw));
      } catch (const std::exception& e) {
        std::cerr << "handler failed for " << raw.target() << ": " << e.what() << std::endl;
        out = Response::json(envelope(kInternalError, "Internal error", nullptr), 500);
      }
      if (out.file) {
        http::file_body::value_type file;
        file.open(out.file->c_str(), beast::file_mode::scan, ec);
        if (!ec) {
          stream.expires_never();
          if (!co_await send<http::file_body>(stream, out, version, keep_alive, std::move(file))) break;
          continue;
        }
        out = not_found();
      }
      if (!co_await send<http::string_body>(stream, out, version, keep_alive, std::move(out.body))) break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        continue;
      }
      asio::co_spawn(io, connection(std::move(socket)), asio::detached);
    }
  }

  // Starts accepting and runs the io_context on `extra` new threads.
  void serve(unsigned extra) {
    asio::co_spawn(io, accept_loop(), asio::detached);
    for (unsigned i = 0; i < extra; ++i) threads.emplace_back([this] { io.run(); });
  }
};

Server::Server(const Router& router, const std::string& host, std::uint16_t port)
    : impl_(std::make_unique<Impl>(router, host, port)) {}

Server::~Server() {
  stop();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
}

std::uint16_t Server::port() const { return impl_->acceptor.local_endpoint().port(); }

void Server::start(unsigned threads) { impl_->serve(std::max(1u, threads)); }

void Server::run(unsigned threads) {
  impl_->serve(std::max(1u, threads) - 1);
  impl_->io.run();
}

void Server::stop() { impl_->io.stop(); }

}  // namespace kestrune::service
