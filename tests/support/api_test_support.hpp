// A tiny scripted HTTP server for tests of the service client: replies the real service
// never gives (broken bodies, stalls, odd login replies) and a record of what was sent.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::testing {

// One request as the scripted server read it.
struct SeenRequest {
  std::string method;
  std::string target;                                        // path and query
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
  std::string body;
  const std::string* header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return &v;
    return nullptr;
  }
};

// A loopback HTTP/1.1 server that answers each request with the raw bytes its handler
// returns and then closes the connection. Requests are served one at a time, or each on its
// own thread when `concurrent` (for handlers that hold one request until another arrives).
class ScriptedServer {
 public:
  using Handler = std::function<std::string(const SeenRequest&)>;
  enum class Mode { one_at_a_time, concurrent };

  explicit ScriptedServer(Handler handler, Mode mode = Mode::one_at_a_time)
      : handler_(std::move(handler)), mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    thread_ = std::thread([this] { loop(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    for (auto& t : connections_) t.join();
    ::close(fd_);
  }

  const std::string& url() const { return url_; }
  std::vector<SeenRequest> requests() const {
    std::lock_guard g(lock_);
    return seen_;
  }
  std::size_t count(const std::string& target_prefix) const {
    std::size_t n = 0;
    for (const auto& r : requests())
      if (r.target.starts_with(target_prefix)) ++n;
    return n;
  }
  // True once stop was asked for: stalling handlers poll it.
  bool stopping() const { return stop_; }

  static std::string json_reply(const std::string& body, int status = 200,
                                const std::string& reason = "OK",
                                const std::string& content_type = "application/json") {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: " + content_type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (mode_ == Mode::concurrent) {
        connections_.emplace_back([this, c] {
          serve(c);
          ::close(c);
        });
      } else {
        serve(c);
        ::close(c);
      }
    }
  }

  void serve(int c) {
    std::string data;
    char buf[65536];
    std::size_t head_end = std::string::npos;
    auto read_more = [&] {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return false;
      data.append(buf, static_cast<std::size_t>(n));
      return true;
    };
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos)
      if (!read_more()) return;
    SeenRequest r;
    std::string head = data.substr(0, head_end);
    std::size_t pos = head.find("\r\n");
    std::string first = head.substr(0, pos);
    r.method = first.substr(0, first.find(' '));
    r.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    std::size_t length = 0;
    while (pos != std::string::npos && pos < head.size()) {
      std::size_t next = head.find("\r\n", pos + 2);
      std::string line =
          head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      pos = next;
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "content-length") length = std::stoul(value);
      r.headers.emplace_back(name, value);
    }
    while (data.size() < head_end + 4 + length)
      if (!read_more()) return;
    r.body = data.substr(head_end + 4, length);
    {
      std::lock_guard g(lock_);
      seen_.push_back(r);
    }
    std::string out = handler_(r);
    std::size_t sent = 0;
    while (sent < out.size()) {
      ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  }

  Handler handler_;
  Mode mode_;
  std::vector<std::thread> connections_;  // only touched by the accepting thread and the end
  int fd_ = -1;
  std::string url_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex lock_;
  std::vector<SeenRequest> seen_;
};

}  // namespace kestrune::testing
