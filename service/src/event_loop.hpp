// The event loop a network thread runs, as seen from that thread: where other threads hand it
// work (its answers), and what keeps state of its own on the loop (a store's connection that
// answers the loop's requests on the loop itself, say). Such state lives as long as the loop
// runs on its thread and is ended there, when the loop stops.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "hand_back.hpp"

namespace kestrune::service {

class EventLoop {
 public:
  // Makes `io` the loop of the calling thread until this ends (on the same thread); other
  // threads hand it work through `hand_back`.
  EventLoop(boost::asio::io_context& io, HandBack& hand_back);
  // Ends what was kept on the loop, the last made first.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // The loop this thread runs, or null.
  static EventLoop* current();
  boost::asio::io_context& io() const { return io_; }
  HandBack& hand_back() const { return hand_back_; }

  class Local {
   public:
    virtual ~Local() = default;
  };
  // What `owner` keeps on this loop: made by `make()` the first time.
  template <class T, class Make>
  T& local(const void* owner, Make make) {
    for (auto& [who, what] : locals_)
      if (who == owner) return static_cast<T&>(*what);
    std::unique_ptr<T> made = make();
    T& mine = *made;
    locals_.emplace_back(owner, std::move(made));
    return mine;
  }

 private:
  boost::asio::io_context& io_;
  HandBack& hand_back_;
  EventLoop* outer_;
  std::vector<std::pair<const void*, std::unique_ptr<Local>>> locals_;
};

}  // namespace kestrune::service
