// The process-wide asynchronous runtime: one io_context run by worker threads, and a
// separate pool for blocking work (file I/O, curl transfers, log writes).
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrune::runtime {

namespace asio = boost::asio;

// Started on first use with max(2, hardware concurrency) worker threads.
asio::io_context& io();
asio::thread_pool& blocking();

// Stops both and joins their threads (at program exit).
void shutdown();

// Runs `f` on the blocking pool and resumes with its result (or its exception); `f` is
// moved from. It takes a named object on purpose: g++ 12 destroys a temporary that owns
// memory twice when it sits inside a co_await expression, so
//   auto job = [data] { ... };  co_await spawn_blocking(job);
// is the only form that compiles.
template <class F>
auto spawn_blocking(F& f) {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  if constexpr (std::is_void_v<R>) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
        [](auto handler, std::decay_t<F> fn) {
          auto work = asio::make_work_guard(handler);
          asio::post(blocking(), [handler = std::move(handler), fn = std::move(fn),
                                  work = std::move(work)]() mutable {
            std::exception_ptr ep;
            try {
              fn();
            } catch (...) {
              ep = std::current_exception();
            }
            auto ex = work.get_executor();
            asio::dispatch(
                ex, [handler = std::move(handler), ep]() mutable { std::move(handler)(ep); });
          });
        },
        asio::use_awaitable, std::move(f));
  } else {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, R)>(
        [](auto handler, std::decay_t<F> fn) {
          auto work = asio::make_work_guard(handler);
          asio::post(blocking(), [handler = std::move(handler), fn = std::move(fn),
                                  work = std::move(work)]() mutable {
            std::exception_ptr ep;
            R result{};
            try {
              result = fn();
            } catch (...) {
              ep = std::current_exception();
            }
            auto ex = work.get_executor();
            asio::dispatch(
                ex, [handler = std::move(handler), ep, result = std::move(result)]() mutable {
                  std::move(handler)(ep, std::move(result));
                });
          });
        },
        asio::use_awaitable, std::move(f));
  }
}

}  // namespace kestrune::runtime
