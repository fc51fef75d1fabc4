// A tiny scripted HTTP server for tests of the service client and the downloads: replies the
// real service never gives (broken bodies, stalls, odd login replies) and a record of what
// was sent.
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
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrune::testing {

// One request as the scripted server read it.
struct SeenRequest {
  std::string method;
  std::string target;                                        // path and query
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
  std::string body;
  std::string head;  // the request line and headers as sent, up to and including the blank line
  const std::string* header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return &v;
    return nullptr;
  }
};

// A loopback HTTP/1.1 server that hands each request to its handler and then closes the
// connection. A handler either returns the raw bytes of the reply or writes to the
// connection itself (for replies that stall or come in pieces). Requests are served one at a
// time, or each on its own thread when `concurrent` (for handlers that hold one request until
// another arrives).
class ScriptedServer {
 public:
  // The connection a writing handler answers on.
  class Connection {
   public:
    Connection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
    // Writes all of `data`; false when the peer went away.
    bool send_all(std::string_view data) const {
      std::size_t done = 0;
      while (done < data.size()) {
        ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
      }
      return true;
    }
    // Sleeps up to `ms`, earlier when the server is being stopped.
    void pause(int ms) const {
      for (int waited = 0; waited < ms && !stopping_; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

   private:
    int fd_;
    const std::atomic<bool>& stopping_;
  };

  using Handler = std::function<std::string(const SeenRequest&)>;
  using Writer = std::function<void(const Connection&)>;
  enum class Mode { one_at_a_time, concurrent };

  explicit ScriptedServer(Handler handler, Mode mode = Mode::one_at_a_time)
      : ScriptedServer([handler = std::move(handler)](
                           const SeenRequest& r, const Connection& c) { c.send_all(handler(r)); },
                       mode, 0) {}
  explicit ScriptedServer(Writer writer, Mode mode = Mode::one_at_a_time)
      : ScriptedServer(
            [writer = std::move(writer)](const SeenRequest&, const Connection& c) { writer(c); },
            mode, 0) {}
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    for (auto& t : connections_) t.join();
    ::close(fd_);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // "http://127.0.0.1:PORT", no trailing slash.
  const std::string& url() const { return url_; }
  std::vector<SeenRequest> requests() const {
    std::lock_guard g(lock_);
    return seen_;
  }
  // The last request read (an empty one before any).
  SeenRequest last_request() const {
    std::lock_guard g(lock_);
    return seen_.empty() ? SeenRequest{} : seen_.back();
  }
  std::size_t count(const std::string& target_prefix) const {
    std::size_t n = 0;
    for (const auto& r : requests())
      if (r.target.starts_with(target_prefix)) ++n;
    return n;
  }

  static std::string json_reply(const std::string& body, int status = 200,
                                const std::string& reason = "OK",
                                const std::string& content_type = "application/json") {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: " + content_type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
  }

 private:
  using Respond = std::function<void(const SeenRequest&, const Connection&)>;

  ScriptedServer(Respond respond, Mode mode, int) : respond_(std::move(respond)), mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("cannot open a socket");
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    thread_ = std::thread([this] { loop(); });
  }

  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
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
    r.head = data.substr(0, head_end + 4);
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
    respond_(r, Connection(c, stop_));
  }

  Respond respond_;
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
