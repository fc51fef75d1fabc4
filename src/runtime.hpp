// The process-wide asynchronous runtime: one io_context run by worker threads, and a
// separate pool for blocking work (file I/O, curl transfers, log writes).
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrune::runtime {

namespace asio = boost::asio;

// Started on first use with max(2, hardware concurrency) worker threads.
asio::io_context& io();
asio::thread_pool& blocking();

// Stops both and joins their threads (at program exit).
void shutdown();

// Runs `f` on the blocking pool and resumes with its result (or its exception).
template <class F>
asio::awaitable<std::invoke_result_t<F>> spawn_blocking(F f) {
  using R = std::invoke_result_t<F>;
  co_return co_await asio::co_spawn(
      blocking(), [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); },
      asio::use_awaitable);
}

}  // namespace kestrune::runtime
