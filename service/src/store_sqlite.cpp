// The SQLite engine: one database file, shared by the processes of one machine. Readers
// see the last commit in WAL mode; this process's writers take turns on a mutex of their own.
// A commit only writes the log; threads of their own then put the log on disk and answer the
// writes, while the next group commits.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "hand_back.hpp"
#include "store_engines.hpp"
#include "store_pool.hpp"

namespace kestrune::service {

namespace {

class SqliteConnection {
 public:
  SqliteConnection(const std::string& path, int busy_timeout_ms) {
    if (sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      throw DbError("cannot open " + path + ": " + msg);
    }
    sqlite3_busy_timeout(db_, busy_timeout_ms);
    exec("PRAGMA foreign_keys = ON");
    // Readers see the last commit without blocking the writer, and the writer does not
    // wait for readers.
    if (path != ":memory:") {
      exec("PRAGMA journal_mode = WAL");
      // A commit writes the log without waiting for the disk: LogFlusher flushes it before
      // any write it holds is answered.
      exec("PRAGMA synchronous = NORMAL");
    }
  }
  ~SqliteConnection() {
    for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
    sqlite3_close(db_);
  }
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  void exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : sqlite3_errmsg(db_);
      sqlite3_free(err);
      throw DbError(msg);
    }
  }
  bool exec_noexcept(const char* sql) noexcept {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  // The file of the write-ahead log, beside the database's.
  std::string log_path() const { return std::string(sqlite3_db_filename(db_, "main")) + "-wal"; }

  Rows query(std::string_view sql, Params params) {
    sqlite3_stmt* stmt = statement(sql);
    struct Reset {
      sqlite3_stmt* s;
      ~Reset() {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
      }
    } reset{stmt};
    for (const Param& p : params)
      if (auto* s = std::get_if<std::string>(&p.value); s && !storable_text(*s))
        throw UnstorableText("text with a NUL byte or that is not UTF-8");
    int index = 1;
    for (const Param& p : params) {
      int rc = SQLITE_OK;
      if (auto* i = std::get_if<std::int64_t>(&p.value))
        rc = sqlite3_bind_int64(stmt, index, *i);
      else if (auto* d = std::get_if<double>(&p.value))
        rc = sqlite3_bind_double(stmt, index, *d);
      else if (auto* s = std::get_if<std::string>(&p.value))
        // Not copied: the bindings are cleared (Reset, above) before the caller's values go.
        rc = sqlite3_bind_text(stmt, index, s->data(), static_cast<int>(s->size()), SQLITE_STATIC);
      else
        rc = sqlite3_bind_null(stmt, index);
      if (rc != SQLITE_OK) throw DbError(std::string("bind failed: ") + sqlite3_errmsg(db_));
      ++index;
    }
    if (index - 1 != sqlite3_bind_parameter_count(stmt))
      throw DbError("wrong number of parameters for " + std::string(sql));
    Rows out;
    for (;;) {
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) throw DbError(std::string("step failed: ") + sqlite3_errmsg(db_));
      const int n = sqlite3_column_count(stmt);
      std::vector<Value> row;
      row.reserve(static_cast<std::size_t>(n));
      for (int c = 0; c < n; ++c) {
        switch (sqlite3_column_type(stmt, c)) {
          case SQLITE_INTEGER:
            row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt, c)));
            break;
          case SQLITE_FLOAT:
            row.emplace_back(sqlite3_column_double(stmt, c));
            break;
          case SQLITE_NULL:
            row.emplace_back(nullptr);
            break;
          default: {
            auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
            row.emplace_back(
                std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))));
          }
        }
      }
      out.rows_.push_back(std::move(row));
    }
    return out;
  }

 private:
  sqlite3_stmt* statement(std::string_view sql) {
    auto it = statements_.find(sql);
    if (it != statements_.end()) return it->second;
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &stmt, &tail) != SQLITE_OK)
      throw DbError(std::string("prepare failed: ") + sqlite3_errmsg(db_) + " in " +
                    std::string(sql));
    if (tail &&
        std::string_view(tail, sql.data() + sql.size() - tail).find_first_not_of(" \t\r\n;") !=
            std::string_view::npos) {
      sqlite3_finalize(stmt);
      throw DbError("one statement at a time: " + std::string(sql));
    }
    statements_.emplace(std::string(sql), stmt);
    return stmt;
  }

  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*, std::less<>> statements_;
};

class SqliteTx : public Tx {
 public:
  explicit SqliteTx(SqliteConnection& c) : c_(c) {}
  Rows query_with(std::string_view sql, Params params) override { return c_.query(sql, params); }

 private:
  SqliteConnection& c_;
};

// Puts the log on disk for the groups that have committed and then answers them. A flush
// answers the groups committed before it began. Flushes overlap: a group that commits while
// one is under way need not wait for it to end before its own begins.
class LogFlusher {
 public:
  using Answers = std::function<void(const std::exception_ptr&)>;
  LogFlusher(std::string path, std::function<int(int)> sync)
      : path_(std::move(path)), sync_(std::move(sync)) {}
  ~LogFlusher() {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    queued_cv_.notify_all();
    std::call_once(started_, [] {});
    for (auto& t : threads_) t.join();
    if (fd_ >= 0) ::close(fd_);
    for (int fd : stale_) ::close(fd);
  }
  LogFlusher(const LogFlusher&) = delete;
  LogFlusher& operator=(const LogFlusher&) = delete;

  void add(Answers answers) {
    std::call_once(started_, [this] {
      for (unsigned i = 0; i < kFlushers; ++i) threads_.emplace_back([this] { loop(); });
    });
    {
      std::lock_guard lock(mutex_);
      queued_.push_back(std::move(answers));
    }
    queued_cv_.notify_one();
  }

  // Puts what the log holds now on disk; the error, if it could not. After a failed flush
  // the kernel may have dropped what it could not write, so that a later flush succeeds
  // without it: every flush after the first that failed fails too, until the service starts
  // again and SQLite recovers the file.
  std::exception_ptr flush() {
    int error = 0;
    int fd = -1;
    {
      std::lock_guard lock(file_mutex_);
      if (failed_) return failed_;
      fd = descriptor(error);
    }
    // Outside the lock: flushes overlap.
    if (fd >= 0) {
      if (sync_)
        error = sync_(fd);
      else if (::fdatasync(fd) != 0)
        error = errno;
    }
    if (error == 0) return nullptr;
    std::lock_guard lock(file_mutex_);
    if (!failed_) {
      failed_ = std::make_exception_ptr(DbError("the database's log could not be put on disk: " +
                                                std::string(std::strerror(error))));
      std::cerr << "kestrune-service: " << path_ << " could not be put on disk ("
                << std::strerror(error) << "); no write is answered as done from now on"
                << std::endl;
    }
    return failed_;
  }

 private:
  // Four flushes under way at once answered 3 to 9 % more writes than two on a shared
  // virtual disk.
  static constexpr unsigned kFlushers = 4;

  // The log as the file at its path now: a descriptor of a log that was removed and made
  // anew would flush nothing of the new one. Under file_mutex_.
  int descriptor(int& error) {
    struct stat at = {};
    struct stat held = {};
    if (::stat(path_.c_str(), &at) != 0) {
      error = errno;
      return -1;
    }
    if (fd_ >= 0 &&
        (::fstat(fd_, &held) != 0 || held.st_ino != at.st_ino || held.st_dev != at.st_dev)) {
      // Still open for a flush under way elsewhere: closed with the flusher.
      stale_.push_back(fd_);
      fd_ = -1;
    }
    if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) error = errno;
    return fd_;
  }

  void loop() {
    std::vector<Answers> now;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        queued_cv_.wait(lock, [&] { return !queued_.empty() || ending_; });
        if (queued_.empty()) return;
        now.swap(queued_);
      }
      const std::exception_ptr lost = flush();
      {
        HandBackBatch batch;
        for (auto& answers : now) answers(lost);
      }
      now.clear();
    }
  }

  const std::string path_;
  const std::function<int(int)> sync_;
  std::mutex file_mutex_;  // for the three below
  int fd_ = -1;
  std::vector<int> stale_;
  std::exception_ptr failed_;
  std::mutex mutex_;
  std::condition_variable queued_cv_;
  std::vector<Answers> queued_;
  bool ending_ = false;
  std::once_flag started_;
  std::vector<std::thread> threads_;
};

class SqliteStore : public Store {
 public:
  SqliteStore(const std::string& path, const StoreOptions& options)
      : path_(path),
        options_(options),
        // A private in-memory database exists only on its one connection.
        pool_(path == ":memory:" ? 1 : std::max(1u, options.max_connections), [this] {
          return std::make_unique<SqliteConnection>(path_, options_.busy_timeout_ms);
        }) {
    auto first = pool_.acquire();  // fails here, at start, when the file cannot be opened
    if (path != ":memory:") flusher_.emplace(first->log_path(), options.sync_log);
  }
  ~SqliteStore() override {
    finish_writes();
    // The groups committed last are flushed and answered.
    flusher_.reset();
  }

  Engine engine() const override { return Engine::sqlite; }

  Rows read_with(std::string_view sql, Params params) override {
    // One statement outside BEGIN is a read transaction of its own.
    auto c = pool_.acquire();
    return c->query(sql, params);
  }

  void create_schema(std::string_view sql, bool enforce_foreign_keys) override {
    std::string text(sql);
    for (std::size_t at; (at = text.find("AUTO_ID")) != std::string::npos;)
      text.replace(at, 7, "INTEGER PRIMARY KEY");
    std::lock_guard write(write_mutex_);
    auto c = pool_.acquire();
    // The setting only changes outside a transaction.
    if (!enforce_foreign_keys) c->exec("PRAGMA foreign_keys = OFF");
    c->exec("BEGIN IMMEDIATE");
    try {
      c->exec(text.c_str());
      c->exec("COMMIT");
    } catch (...) {
      c->exec_noexcept("ROLLBACK");
      if (!enforce_foreign_keys) c->exec_noexcept("PRAGMA foreign_keys = ON");
      throw;
    }
    if (!enforce_foreign_keys) c->exec("PRAGMA foreign_keys = ON");
    if (flusher_)
      if (auto lost = flusher_->flush()) std::rethrow_exception(lost);
  }

 protected:
  void committed(Committed answers) override {
    if (!flusher_) return Store::committed(std::move(answers));
    flusher_->add(std::move(answers));
  }

  void transact(bool write, const std::function<void(Tx&)>& work) override {
    // One writer of this process at a time waits here rather than in SQLite's busy loop,
    // which polls; the busy timeout is left for writers of other processes.
    std::unique_lock<std::mutex> writing;
    if (write) writing = std::unique_lock(write_mutex_);
    auto c = pool_.acquire();
    c->exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
    try {
      SqliteTx tx(*c);
      work(tx);
      c->exec("COMMIT");
    } catch (...) {
      if (!c->exec_noexcept("ROLLBACK")) c.discard();
      throw;
    }
  }

 private:
  std::string path_;
  StoreOptions options_;
  std::mutex write_mutex_;
  Pool<SqliteConnection> pool_;
  std::optional<LogFlusher> flusher_;
};

}  // namespace

std::unique_ptr<Store> open_sqlite(const std::string& path, const StoreOptions& options) {
  // SQLite counts the memory it uses under one lock for the whole process, taken on every
  // allocation: with a connection per thread, the threads would queue there. Nothing reads
  // the count. Only takes effect before SQLite's first use in the process.
  static const bool uncounted = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)uncounted;
  return std::make_unique<SqliteStore>(path, options);
}

}  // namespace kestrune::service
