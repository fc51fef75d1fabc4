/*
 * Holds the parts of a store that do not depend on its engine: typed access to result cells, a
 * check of text, and two background threads that commit writes and deliver answers. A write goes
 * from submit() into queued_, is taken by commit_loop() and run by commit_group(), and its
 * callback then passes through committed() to answer_loop() on the second thread. Each thread
 * starts on first use and has a queue, mutex and end flag of its own. An engine calls
 * finish_writes() in its destructor; ~Store() then drains the remaining answers.
 */
#include "store.hpp"

#include <chrono>
#include <mutex>

#include "hand_back.hpp"
#include "store_engines.hpp"

namespace kestrune::service {

const Value& Rows::cell(std::size_t row, std::size_t column) const {
  if (row >= rows_.size() || column >= rows_[row].size()) throw DbError("no such row or column");
  return rows_[row][column];
}

// A null cell throws as well, so a column that may be null needs is_null() first.
std::int64_t Rows::integer(std::size_t row, std::size_t column) const {
  const Value& v = cell(row, column);
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
  throw DbError("column " + std::to_string(column) + " is not an integer");
}

const std::string& Rows::text(std::size_t row, std::size_t column) const {
  const Value& v = cell(row, column);
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  throw DbError("column " + std::to_string(column) + " is not text");
}

bool Rows::is_null(std::size_t row, std::size_t column) const {
  return std::holds_alternative<std::nullptr_t>(cell(row, column));
}

std::string repeated(std::string_view item, std::size_t n) {
  std::string out;
  out.reserve(n * (item.size() + 2));
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += item;
  }
  return out;
}

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Decodes one code point per turn of the loop. Empty text passes.
bool storable_text(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c == 0) return false;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t extra;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;  // a continuation byte first, an overlong lead (C0, C1) or past U+10FFFF
    }
    // end - p counts the lead byte too, so a character cut off by the end is refused before p[i]
    // could read past it: E2 82 leaves 2 bytes where extra is 2.
    if (static_cast<std::size_t>(end - p) <= extra) return false;
    for (std::size_t i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Refuses what the lead byte alone does not show: E0 80 80 is an overlong 0, ED A0 80 the
    // surrogate 0xD800, and F4 90 80 80 gives 0x110000.
    if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    p += extra + 1;
  }
  return true;
}

void Store::submit_read(std::string_view sql, std::vector<Param> params, ReadDone done) {
  if (!reads_at_once()) return queue_read(sql, std::move(params), std::move(done));
  Rows rows;
  std::exception_ptr error;
  try {
    rows = read_with(sql, params);
  } catch (const UnstorableText&) {
    throw;
  } catch (...) {
    error = std::current_exception();
  }
  // Called outside the try block, so that an exception from the callback itself is not taken for a
  // failed read and answered a second time.
  done(error, std::move(rows));
}

void Store::queue_read(std::string_view, std::vector<Param>&&, ReadDone&&) {
  throw DbError("this store answers reads at once");
}

void Store::submit(std::function<void(Tx&)> work, Done done) {
  std::call_once(started_, [this] { committer_ = std::thread([this] { commit_loop(); }); });
  {
    std::lock_guard lock(queue_mutex_);
    if (finishing_) throw DbError("the store is closing");
    queued_.push_back({std::move(work), std::move(done), nullptr});
  }
  queued_cv_.notify_one();
}

void Store::wait_for_write(const std::function<void(Tx&)>& work) {
  std::mutex mutex;
  std::condition_variable committed;
  bool done = false;
  std::exception_ptr error;
  submit(work, [&](const std::exception_ptr& e) {
    std::lock_guard lock(mutex);
    error = e;
    done = true;
    // Notified with the mutex still held: the waiter cannot return and destroy this condition
    // variable before the call is over.
    committed.notify_one();
  });
  std::unique_lock lock(mutex);
  committed.wait(lock, [&] { return done; });
  if (error) std::rethrow_exception(error);
}

void Store::commit_loop() {
  // Large enough that a flood of writes shares few commits, small enough that one group's
  // transaction stays short.
  constexpr std::size_t kMaxGroup = 512;
  std::vector<Pending> group;
  for (;;) {
    {
      std::unique_lock lock(queue_mutex_);
      queued_cv_.wait(lock, [&] { return !queued_.empty() || finishing_; });
      // Reached with an empty queue only when finishing, so writes queued before the close are
      // still committed.
      if (queued_.empty()) return;
      if (queued_.size() <= kMaxGroup) {
        group.swap(queued_);
      } else {
        auto end = queued_.begin() + static_cast<std::ptrdiff_t>(kMaxGroup);
        group.assign(std::make_move_iterator(queued_.begin()), std::make_move_iterator(end));
        queued_.erase(queued_.begin(), end);
      }
    }
    commit_group(group);
    committed([answered = std::move(group)](const std::exception_ptr& lost) {
      // A write's own error goes before one that befell the whole group.
      for (const Pending& p : answered) p.done(p.error ? p.error : lost);
    });
    // The swap above needs an empty vector, or old writes would go back into the queue.
    group.clear();
  }
}

void Store::committed(Committed answers) {
  answer([answers = std::move(answers)] { answers(nullptr); });
}

Store::~Store() {
  {
    std::lock_guard lock(answers_mutex_);
    answers_end_ = true;
  }
  answers_cv_.notify_one();
  // Uses up the flag, so that answerer_ is either started by now or never will be.
  std::call_once(answering_, [] {});
  if (answerer_.joinable()) answerer_.join();
}

void Store::answer(std::function<void()> answers) {
  std::call_once(answering_, [this] { answerer_ = std::thread([this] { answer_loop(); }); });
  {
    std::lock_guard lock(answers_mutex_);
    answers_.push_back(std::move(answers));
  }
  answers_cv_.notify_one();
}

void Store::answer_loop() {
  std::vector<std::function<void()>> now;
  for (;;) {
    {
      std::unique_lock lock(answers_mutex_);
      answers_cv_.wait(lock, [&] { return !answers_.empty() || answers_end_; });
      if (answers_.empty()) return;
      // Takes the whole backlog, so the callbacks run without the lock and may queue further
      // answers.
      now.swap(answers_);
    }
    {
      HandBackBatch batch;
      for (auto& a : now) a();
    }
    now.clear();
  }
}

void Store::finish_writes() {
  {
    std::lock_guard lock(queue_mutex_);
    finishing_ = true;
  }
  queued_cv_.notify_one();
  // Started or not, no thread can start it any more once finishing_ is set.
  std::call_once(started_, [] {});
  if (committer_.joinable()) committer_.join();
}

// Each round runs all remaining writes in one transaction and drops the one that failed, so two
// failing writes among ten take three rounds. Errors are left in the group's entries for
// commit_loop() to answer.
void Store::commit_group(std::vector<Pending>& group) {
  std::vector<Pending*> rest;
  rest.reserve(group.size());
  for (Pending& p : group) rest.push_back(&p);
  while (!rest.empty()) {
    std::optional<std::size_t> failed;
    std::exception_ptr failure;
    try {
      transact(true, [&](Tx& tx) {
        // transact() may run this more than once, and an index from an earlier attempt must not
        // count.
        failed.reset();
        for (std::size_t i = 0; i < rest.size(); ++i) {
          // Positions count within rest, not group: once B of A, B, C has failed, C runs as write
          // 1.
          tx.set_write(i);
          try {
            rest[i]->work(tx);
          } catch (const HeldBackFailure& e) {
            failed = e.write;  // an earlier write's statement, sent with this one's
            throw;
          } catch (...) {
            failed = i;
            throw;
          }
        }
        try {
          // rest.size() is one past the last position and so stands for no single write.
          tx.finish_gathered(rest.size());
        } catch (const HeldBackFailure& e) {
          // A statement of one write, or of what the group gathered: then the commit failed
          // as a whole.
          if (e.write < rest.size()) failed = e.write;
          throw;
        }
      });
      return;
    } catch (const HeldBackFailure& e) {
      // Held back until the commit, which sends it: the same as above.
      failure = std::current_exception();
      if (!failed && e.write < rest.size()) failed = e.write;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failed) {
      // That write fails alone; the others run again without it.
      rest[*failed]->error = failure;
      rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(*failed));
    } else if (rest.size() == 1) {
      rest.front()->error = failure;
      return;
    } else {
      // The commit itself failed: each write alone, to fail only those that fail alone.
      for (Pending* p : rest) {
        try {
          // Position 0 is the only write here, and 1 again means none. A failure is noted and the
          // next write still gets its turn.
          transact(true, [&](Tx& tx) {
            tx.set_write(0);
            p->work(tx);
            tx.finish_gathered(1);
          });
        } catch (...) {
          p->error = std::current_exception();
        }
      }
      return;
    }
  }
}

bool is_postgresql_uri(std::string_view where) {
  return where.starts_with("postgresql://") || where.starts_with("postgres://");
}

std::unique_ptr<Store> open_store(const std::string& where, const StoreOptions& options) {
  if (is_postgresql_uri(where)) return open_postgresql(where, options);
  return open_sqlite(where, options);
}

}  // namespace kestrune::service
