// A small HTTP/1.1 server on Boost.Beast: each connection is a coroutine on a shared
// io_context; requests are routed by method and path to plain handler functions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrune::service {

// Reply codes of the JSON API.
inline constexpr int kOk = 20000;
inline constexpr int kBadRequest = 40000;
inline constexpr int kBadClient = 40001;
inline constexpr int kNotFound = 40400;
inline constexpr int kMethodNotAllowed = 40500;
inline constexpr int kSessionReplaced = 40901;
inline constexpr int kSessionRejected = 40902;
inline constexpr int kCredentialRejected = 40903;
inline constexpr int kBodyTooLarge = 41300;
inline constexpr int kInternalError = 50000;

// The reply envelope {code, message, data}.
nlohmann::json envelope(int code, const std::string& message, nlohmann::json data);

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // without the query
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string peer;  // the peer's IP address as text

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
};

// The 404 reply of a path or file that is not there (data null).
Response not_found();

using Handler = std::function<Response(const Request&)>;

class Router {
 public:
  void add(std::string method, std::string path, Handler handler);
  // Paths that start with `prefix` (a GET handler for files below a folder, say).
  void add_prefix(std::string method, std::string prefix, Handler handler);
  Response route(const Request& request) const;

 private:
  std::map<std::pair<std::string, std::string>, Handler> exact_;
  std::vector<std::pair<std::pair<std::string, std::string>, Handler>> prefixed_;
};

// ASCII letters in lower case; every other byte as it is.
std::string lower_ascii(std::string_view s);
// Percent-decoding of a query component ('+' is a space).
std::string url_decode(std::string_view s);
// "a=1&b=x%20y" -> {a: 1, b: x y}; a repeated name keeps its first value.
std::map<std::string, std::string> parse_query(std::string_view query);

class Server {
 public:
  // Binds at once (port 0 picks a free port); throws std::system_error when it cannot.
  Server(const Router& router, const std::string& host, std::uint16_t port);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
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
