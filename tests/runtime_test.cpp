/*
 * Checks that work handed to spawn_blocking runs on another thread than the coroutine and brings
 * its value or its exception back. Each test starts a coroutine on the shared io() through
 * run_on_runtime, which blocks the test thread until the coroutine ends; the coroutine in turn
 * awaits its job.
 */
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>

#include "runtime.hpp"

namespace kestrune::runtime {
namespace {

template <class T>
T run_on_runtime(asio::awaitable<T> task) {
  std::promise<T> done;
  auto fut = done.get_future();
  // Asio passes a default-constructed T along with an exception, so ep decides which of the two
  // counts.
  asio::co_spawn(io(), std::move(task), [&done](std::exception_ptr ep, T v) {
    if (ep)
      done.set_exception(ep);
    else
      done.set_value(std::move(v));
  });
  return fut.get();
}

// Captures that own memory must survive the trip to the pool and back exactly once.
asio::awaitable<std::string> joined_on_pool(std::vector<std::string> parts) {
  std::thread::id caller = std::this_thread::get_id();
  auto job = [parts, caller] {
    std::string s;
    for (const auto& p : parts) s += p;
    return std::make_pair(s, std::this_thread::get_id() != caller);
  };
  std::pair<std::string, bool> r = co_await spawn_blocking(job);
  // A job run on the wrong thread becomes a text that cannot match the expected string.
  co_return r.second ? r.first : "ran on the calling thread";
}

TEST(SpawnBlocking, RunsOnThePoolAndReturnsOwnedValues) {
  std::vector<std::string> parts(100, std::string(1000, 'x'));
  parts.push_back("end");
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(run_on_runtime(joined_on_pool(parts)), std::string(100000, 'x') + "end");
}

asio::awaitable<int> failing() {
  std::vector<int> owned(1000, 1);
  auto job = [owned] { throw std::runtime_error("disk full"); };
  co_await spawn_blocking(job);
  co_return 0;
}

TEST(SpawnBlocking, CarriesExceptionsBack) {
  try {
    run_on_runtime(failing());
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "disk full");
  }
}

}  // namespace
}  // namespace kestrune::runtime
