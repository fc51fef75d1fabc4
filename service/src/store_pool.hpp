// A small pool of database connections: a transaction leases one, uses it alone and gives
// it back. Connections are opened on demand up to a limit; past it, callers wait.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kestrune::service {

template <class Connection>
class Pool {
 public:
  using Factory = std::function<std::unique_ptr<Connection>()>;

  Pool(unsigned limit, Factory open) : limit_(limit), open_(std::move(open)) {}

  class Lease {
   public:
    Lease(Pool& pool, std::unique_ptr<Connection> c) : pool_(&pool), c_(std::move(c)) {}
    Lease(Lease&& other) noexcept : pool_(other.pool_), c_(std::move(other.c_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (c_) pool_->give_back(std::move(c_));
    }
    Connection* operator->() const { return c_.get(); }
    Connection& operator*() const { return *c_; }
    // The connection is in an unknown state: close it instead of reusing it.
    void discard() {
      c_.reset();
      pool_->forget();
    }

   private:
    Pool* pool_;
    std::unique_ptr<Connection> c_;
  };

  Lease acquire() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        return Lease(*this, std::move(c));
      }
      if (open_count_ < limit_) break;
      free_.wait(lock);
    }
    ++open_count_;
    lock.unlock();
    try {
      return Lease(*this, open_());
    } catch (...) {
      forget();
      throw;
    }
  }

 private:
  void give_back(std::unique_ptr<Connection> c) {
    {
      std::lock_guard lock(mutex_);
      idle_.push_back(std::move(c));
    }
    free_.notify_one();
  }
  void forget() {
    {
      std::lock_guard lock(mutex_);
      --open_count_;
    }
    free_.notify_one();
  }

  const unsigned limit_;
  Factory open_;
  std::mutex mutex_;
  std::condition_variable free_;
  std::vector<std::unique_ptr<Connection>> idle_;
  unsigned open_count_ = 0;
};

}  // namespace kestrune::service
