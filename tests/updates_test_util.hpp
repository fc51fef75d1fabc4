// Helpers of the update and download tests: calling a command with its events, and a tiny
// HTTP server on 127.0.0.1 for faults the real service never produces.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.hpp"

namespace kestrune::testing {

struct Event {
  std::string name;
  nlohmann::ordered_json payload;
};

struct CallResult {
  commands::Answer answer;
  std::vector<Event> events;
};

// Runs one command through the dispatcher and waits for its answer.
inline CallResult call_with_events(std::string_view name, const nlohmann::json& args) {
  auto events = std::make_shared<std::vector<Event>>();
  auto lock = std::make_shared<std::mutex>();
  auto ctx = std::make_shared<commands::Context>();
  ctx->emit = [events, lock](const std::string& n, const nlohmann::ordered_json& p) {
    std::lock_guard g(*lock);
    events->push_back({n, p});
  };
  std::promise<commands::Answer> done;
  auto fut = done.get_future();
  commands::dispatch(ctx, name, args, [&done](commands::Answer a) { done.set_value(std::move(a)); });
  CallResult r;
  r.answer = fut.get();
  std::lock_guard g(*lock);
  r.events = *events;
  return r;
}

// Accepts connections one after another; `respond` gets each connection's socket after the
// request headers were read, and `stopping` turns true when the server is being destroyed.
class RawServer {
 public:
  using Respond = std::function<void(int fd, const std::atomic<bool>& stopping)>;

  explicit RawServer(Respond respond) : respond_(std::move(respond)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 8) != 0)
      throw std::runtime_error("cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    stopping_ = true;
    thread_.join();
    ::close(listen_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // The request line and headers of the last connection.
  std::string last_request() const {
    std::lock_guard g(lock_);
    return last_request_;
  }

  // Writes all of `data`; false when the peer went away.
  static bool send_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Sleeps up to `ms`, earlier when the server is being destroyed.
  static void pause(int ms, const std::atomic<bool>& stopping) {
    for (int waited = 0; waited < ms && !stopping; waited += 10) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard g(lock_);
        last_request_ = request;
      }
      respond_(fd, stopping_);
      ::close(fd);
    }
  }

  Respond respond_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex lock_;
  std::string last_request_;
};

}  // namespace kestrune::testing
