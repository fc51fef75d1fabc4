// A value computed once per process by whichever coroutine asks first; coroutines that ask
// while it is being computed wait for that computation instead of starting their own.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrune {

template <class T>
class AsyncOnce {
 public:
  // The value, computed with `make()` (a callable returning asio::awaitable<T>) when no
  // caller has set it yet. A computation that throws leaves the cell unset, and the next
  // caller tries again.
  template <class Make>
  boost::asio::awaitable<T> get_or_init(Make make) {
    if (auto v = peek()) co_return std::move(*v);
    Gate& gate = gate_for(co_await boost::asio::this_coro::executor);
    // The channel holds one message: sending it takes the gate, receiving it frees it.
    co_await gate.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
    struct Release {
      Gate& g;
      ~Release() {
        g.try_receive([](boost::system::error_code) {});
      }
    } release{gate};
    if (auto v = peek()) co_return std::move(*v);
    T value = co_await make();
    {
      std::lock_guard lock(mutex_);
      value_ = value;
    }
    co_return value;
  }

  std::optional<T> peek() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  // Unsets the cell (tests start from an unprobed state with it).
  void reset() {
    std::lock_guard lock(mutex_);
    value_.reset();
  }

 private:
  using Gate = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  Gate& gate_for(const boost::asio::any_io_executor& ex) {
    std::lock_guard lock(mutex_);
    if (!gate_) gate_ = std::make_unique<Gate>(ex, 1);
    return *gate_;
  }

  mutable std::mutex mutex_;
  std::optional<T> value_;
  std::unique_ptr<Gate> gate_;
};

}  // namespace kestrune
