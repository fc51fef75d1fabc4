/*
 * Owns the threads behind io() and blocking(). The first use builds one Runtime, whose workers run
 * the io_context while its pool takes blocking jobs; shutdown() stops both once.
 */
#include "runtime.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

namespace kestrune::runtime {
namespace {

struct Runtime {
  asio::io_context io;
  // Keeps io.run() from returning while nothing is queued, which would end the workers.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  asio::thread_pool pool{std::max(4u, std::thread::hardware_concurrency())};
  std::vector<std::thread> workers;

  Runtime() {
    unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) workers.emplace_back([this] { io.run(); });
  }
  void stop() {
    guard.reset();
    io.stop();
    // Joins the workers, so shutdown() must not be called from one of them: a thread cannot join
    // itself.
    for (auto& t : workers)
      if (t.joinable()) t.join();
    pool.stop();
    pool.join();
  }
};

Runtime& instance() {
  // Never destroyed: worker threads may still be inside io.run() during static destruction.
  static Runtime* rt = new Runtime();
  return *rt;
}

}  // namespace

asio::io_context& io() {
  return instance().io;
}
asio::thread_pool& blocking() {
  return instance().pool;
}

void shutdown() {
  static std::once_flag once;
  std::call_once(once, [] { instance().stop(); });
}

}  // namespace kestrune::runtime
