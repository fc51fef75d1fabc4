// The service's data behind one small interface with two engines: an SQLite file (the
// embedded default, one process or several on one machine) and PostgreSQL (several service
// instances on one database). Handlers run concurrently on worker threads; each transaction
// takes a connection of its own from a small pool.
//
// SQL is written once, with "?" for every parameter, in the dialect both engines share
// (ON CONFLICT upserts, RETURNING, BIGINT columns). Parameters are always bound, never
// spliced into the text.
//
// Writes commit in groups: writes that arrive while a commit is under way queue up, and the
// store's committing thread runs every queued write in one transaction with one flush to
// disk. A write is answered only once the transaction holding it has committed: a waiting
// caller returns then, and an asynchronous one is called back then, so that a request
// waiting for its commit holds no thread.
#pragma once

#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

namespace kestrune::service {

class DbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A text parameter neither engine keeps whole: one with a NUL byte (PostgreSQL cuts the text
// there) or one that is not UTF-8 (PostgreSQL refuses it, SQLite keeps the bytes). Both
// engines refuse it alike, before the statement is sent.
class UnstorableText : public DbError {
 public:
  using DbError::DbError;
};

// True when `s` is UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF) without NUL.
bool storable_text(std::string_view s);

using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

// One bound parameter.
struct Param {
  Param(std::nullptr_t) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Param(T v) : value(static_cast<std::int64_t>(v)) {}
  Param(std::string_view s) : value(std::string(s)) {}
  Param(const std::string& s) : value(s) {}
  Param(const char* s) : value(std::string(s)) {}
  Value value;
};

// Parameters of a statement, in order.
using Params = std::span<const Param>;
inline Params params_of(std::initializer_list<Param> list) {
  return {list.begin(), list.size()};
}

// The rows a statement answered, read in full.
class Rows {
 public:
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  // Throws DbError when the cell holds another type (a count that became a float, say).
  std::int64_t integer(std::size_t row, std::size_t column) const;
  const std::string& text(std::size_t row, std::size_t column) const;
  bool is_null(std::size_t row, std::size_t column) const;
  const Value& cell(std::size_t row, std::size_t column) const;

  std::vector<std::vector<Value>> rows_;
};

// A statement that run() held back failed after its write had gone on: `write` is the
// position, in its group, of the write that sent it.
class HeldBackFailure : public DbError {
 public:
  HeldBackFailure(const std::string& what, std::size_t write) : DbError(what), write(write) {}
  std::size_t write;
};

// One transaction on one connection.
class Tx {
 public:
  virtual ~Tx() = default;
  Rows query(std::string_view sql, std::initializer_list<Param> params = {}) {
    return query_with(sql, params_of(params));
  }
  // A statement whose rows nobody reads. An engine may hold it back and send it with the
  // statements that follow, in one round trip (the last with the COMMIT); its failure then
  // comes from a later query() or from the commit as a HeldBackFailure. Its parameters are
  // checked at once.
  void run(std::string_view sql, std::initializer_list<Param> params = {}) {
    run_with(sql, params_of(params));
  }
  // The same with as many parameters as the statement was made for.
  virtual Rows query_with(std::string_view sql, Params params) = 0;
  virtual void run_with(std::string_view sql, Params params) { query_with(sql, params); }
  // A query whose rows are wanted only once the transaction has committed: an engine may hold
  // it back as it does run(), and its rows are there when the commit has answered (or at once).
  // Its failure comes as run()'s does.
  virtual std::shared_ptr<const Rows> query_at_commit(std::string_view sql, Params params) {
    return std::make_shared<const Rows>(query_with(sql, params));
  }
  // The write of a group that the statements which follow belong to.
  void set_write(std::size_t position) { write_ = position; }

  // What the writes of one group gather to write together, in one statement for many of them:
  // made by the first write that asks for it, and written (`finish`) after the last write of
  // the group has run, before the commit.
  class Gathered {
   public:
    virtual ~Gathered() = default;
    virtual void finish(Tx& tx) = 0;
  };
  template <class G>
  G& gathered() {
    for (auto& g : gathered_)
      if (auto* mine = dynamic_cast<G*>(g.get())) return *mine;
    gathered_.push_back(std::make_unique<G>());
    return static_cast<G&>(*gathered_.back());
  }
  // Writes what the group gathered; the group's statements that follow belong to no one write.
  void finish_gathered(std::size_t no_write) {
    set_write(no_write);
    for (auto& g : gathered_) g->finish(*this);
  }

 protected:
  std::size_t write_ = 0;

 private:
  std::vector<std::unique_ptr<Gathered>> gathered_;
};

// The most rows or values one statement takes: more go in several statements.
inline constexpr std::size_t kManyPerStatement = 64;
// `item` n times, separated by ", " (placeholders, or rows of them).
std::string repeated(std::string_view item, std::size_t n);
// The statement for n (1 to kManyPerStatement) rows or values, made by `make(n)` once for
// each n. Each caller passes a lambda of its own, which keeps its statements apart.
template <class Make>
const std::string& statement_for(std::size_t n, Make make) {
  static const std::vector<std::string> made = [&] {
    std::vector<std::string> all(kManyPerStatement + 1);
    for (std::size_t k = 1; k <= kManyPerStatement; ++k) all[k] = make(k);
    return all;
  }();
  return made.at(n);
}

enum class Engine { sqlite, postgresql };

class Store {
 public:
  virtual ~Store();
  virtual Engine engine() const = 0;

  // A transaction that only reads: it never waits for writers, and writers do not wait for
  // it. An exception rolls it back and propagates.
  template <class F>
  auto read(F&& work) {
    return run_as(false, std::forward<F>(work));
  }
  // One statement that only reads, outside an explicit transaction: one round trip fewer
  // on each side than read() for the common single-query lookup.
  Rows read_one(std::string_view sql, std::initializer_list<Param> params = {}) {
    return read_with(sql, params_of(params));
  }
  virtual Rows read_with(std::string_view sql, Params params) = 0;

  // read_one without waiting: `done` gets the rows, or the error, once they are there. On an
  // engine whose reads answer at once (reads_at_once) that is before submit_read returns;
  // otherwise `done` is called on a thread of the store's, and should hand its result on.
  // A parameter the store cannot keep whole throws at once, as read_one does.
  using ReadDone = std::function<void(const std::exception_ptr&, Rows)>;
  void submit_read(std::string_view sql, std::vector<Param> params, ReadDone done);
  // True when a read never waits for anything but this machine's disk (an SQLite file):
  // then a network thread may as well read itself.
  virtual bool reads_at_once() const { return true; }

  // A transaction that writes, committed together with the other writes queued at the same
  // time (see above); the caller waits for the commit. Writers of one database take turns; a
  // writer that meets another process's lock waits for it (a busy timeout) instead of failing.
  // `work` may run more than once (a deadlock between processes, or another write of its group
  // that failed and was left out), so it must only talk to the database. An exception from
  // `work` fails only that write: the others of its group are committed without it. It must
  // not itself write: it runs on the committing thread, which would wait for itself.
  template <class F>
  auto write(F&& work) {
    using R = std::invoke_result_t<F&, Tx&>;
    if constexpr (std::is_void_v<R>) {
      wait_for_write([&](Tx& tx) { work(tx); });
    } else {
      std::optional<R> result;
      wait_for_write([&](Tx& tx) { result.emplace(work(tx)); });
      return std::move(*result);
    }
  }

  // The same without waiting: `work` is queued for the next group, and `done` is called once
  // that group has committed (a null error) or once `work` has failed, on the store's thread
  // that answers. `done` should hand its result on to another thread rather than work there,
  // since the answers after it wait for it.
  using Done = std::function<void(const std::exception_ptr&)>;
  void submit(std::function<void(Tx&)> work, Done done);

  // Creates tables: statements separated by ";", with AUTO_ID standing for the engine's
  // self-numbering 64-bit primary key. Safe when several processes start at once.
  // `enforce_foreign_keys` false lets a script move tables that others refer to.
  virtual void create_schema(std::string_view sql, bool enforce_foreign_keys = true) = 0;

 protected:
  virtual void transact(bool write, const std::function<void(Tx&)>& work) = 0;
  // submit_read on an engine whose reads do not answer at once.
  virtual void queue_read(std::string_view sql, std::vector<Param>&& params, ReadDone&& done);
  // Commits what is queued and ends the committing thread; each engine calls it first thing
  // in its destructor, while its connections are still there.
  void finish_writes();
  // Calls `answers` (the `done` of writes or reads) on the store's thread that answers, so that
  // the thread with the answers goes on to its next transaction or batch at once. Answers
  // queued together are handed to the network threads together (HandBackBatch).
  void answer(std::function<void()> answers);
  // The answers of a group that has committed, called on the committing thread: `answers`
  // takes the error that befell the whole group after its commit, if any. By default they go
  // to answer() at once. An engine whose commit reaches the disk only later answers once it has.
  using Committed = std::function<void(const std::exception_ptr& lost)>;
  virtual void committed(Committed answers);

 private:
  struct Pending {
    std::function<void(Tx&)> work;
    Done done;
    std::exception_ptr error;
  };
  void wait_for_write(const std::function<void(Tx&)>& work);
  void commit_loop();
  void answer_loop();
  // Runs `group` in as few transactions as it takes: one, unless some of its writes fail.
  void commit_group(std::vector<Pending>& group);

  std::mutex queue_mutex_;
  std::condition_variable queued_cv_;
  std::vector<Pending> queued_;
  bool finishing_ = false;
  std::once_flag started_;
  std::thread committer_;

  std::mutex answers_mutex_;
  std::condition_variable answers_cv_;
  std::vector<std::function<void()>> answers_;
  bool answers_end_ = false;
  std::once_flag answering_;
  std::thread answerer_;

  template <class F>
  auto run_as(bool write, F&& work) -> std::invoke_result_t<F&, Tx&> {
    using R = std::invoke_result_t<F&, Tx&>;
    if constexpr (std::is_void_v<R>) {
      transact(write, [&](Tx& tx) { work(tx); });
    } else {
      std::optional<R> result;
      transact(write, [&](Tx& tx) { result.emplace(work(tx)); });
      return std::move(*result);
    }
  }
};

struct StoreOptions {
  // Connections kept open at most; more transactions at once wait for one to come free.
  unsigned max_connections = 32;
  // How long a writer waits for another process's write lock before failing.
  int busy_timeout_ms = 10'000;
  // How an SQLite file's log is put on disk before the writes it holds are answered: called
  // with the log's descriptor, it answers 0 or an errno. Empty: fdatasync.
  std::function<int(int fd)> sync_log;
};

// "postgresql://…" or "postgres://…" (a libpq connection URI) opens PostgreSQL; anything else
// is the path of an SQLite file (":memory:" gives a private in-memory database on one connection).
std::unique_ptr<Store> open_store(const std::string& where, const StoreOptions& options = {});
bool is_postgresql_uri(std::string_view where);

// Milliseconds since the epoch.
std::int64_t now_ms();

}  // namespace kestrune::service
