// The service's data in one SQLite file. One connection behind a mutex: every handler runs
// its statements inside `transaction`, which holds the lock for the whole unit of work.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

struct sqlite3;
struct sqlite3_stmt;

namespace kestrune::service {

class DbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Parameters are numbered from 1.
  Stmt& bind(int index, std::int64_t value);
  Stmt& bind(int index, std::string_view value);
  Stmt& bind_null(int index);
  // True while a row is available.
  bool step();
  // Runs a statement that returns no rows.
  void run();

  std::int64_t integer(int column) const;
  std::string text(int column) const;
  bool is_null(int column) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

class Db {
 public:
  // ":memory:" gives a private in-memory database.
  explicit Db(const std::string& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs `work(db)` inside one transaction under the connection's lock; an exception rolls
  // the transaction back and propagates.
  template <class F>
  auto transaction(F&& work) -> std::invoke_result_t<F&, Db&> {
    std::lock_guard lock(mutex_);
    exec("BEGIN IMMEDIATE");
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F&, Db&>>) {
        work(*this);
        exec("COMMIT");
      } else {
        auto result = work(*this);
        exec("COMMIT");
        return result;
      }
    } catch (...) {
      exec_noexcept("ROLLBACK");
      throw;
    }
  }

  Stmt prepare(std::string_view sql) { return Stmt(db_, sql); }
  void exec(const char* sql);
  std::int64_t last_insert_id() const;
  int changes() const;

 private:
  void exec_noexcept(const char* sql) noexcept;
  sqlite3* db_ = nullptr;
  std::mutex mutex_;
};

// Milliseconds since the epoch.
std::int64_t now_ms();

}  // namespace kestrune::service
