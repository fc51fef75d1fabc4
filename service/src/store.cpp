#include "store.hpp"

#include <chrono>
#include <mutex>

#include "store_engines.hpp"

namespace kestrune::service {

const Value& Rows::cell(std::size_t row, std::size_t column) const {
  if (row >= rows_.size() || column >= rows_[row].size()) throw DbError("no such row or column");
  return rows_[row][column];
}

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

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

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
    if (static_cast<std::size_t>(end - p) <= extra) return false;
    for (std::size_t i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    p += extra + 1;
  }
  return true;
}

void Store::grouped_write(const std::function<void(Tx&)>& work) {
  Pending me;
  me.work = &work;
  bool leader = false;
  {
    std::lock_guard lock(group_mutex_);
    queued_.push_back(&me);
    if (!leading_) leader = leading_ = true;
  }
  if (!leader) {
    // Woken under its own mutex, so that a group's writers do not all queue for the group's.
    std::unique_lock mine(me.mutex);
    me.wake.wait(mine, [&] { return me.done || me.lead; });
    leader = !me.done;
  }
  if (leader) {
    // This thread runs the group: itself and every write queued so far.
    constexpr std::size_t kMaxGroup = 512;
    std::vector<Pending*> group;
    std::unique_lock lock(group_mutex_);
    while (!queued_.empty() && group.size() < kMaxGroup) {
      group.push_back(queued_.front());
      queued_.pop_front();
    }
    lock.unlock();
    commit_group(group);
    // The writes that queued meanwhile are the next group; its first runs it, and is told
    // first. No other thread takes from the queue while this one leads.
    lock.lock();
    Pending* next = queued_.empty() ? nullptr : queued_.front();
    if (!next) leading_ = false;
    lock.unlock();
    // A writer may return as soon as it sees its flag, so each is set and signalled under
    // the writer's own mutex, which it takes to look.
    if (next) {
      std::lock_guard theirs(next->mutex);
      next->lead = true;
      next->wake.notify_one();
    }
    for (Pending* p : group) {
      if (p == &me) continue;
      std::lock_guard theirs(p->mutex);
      p->done = true;
      p->wake.notify_one();
    }
  }
  if (me.error) std::rethrow_exception(me.error);
}

void Store::commit_group(std::vector<Pending*>& group) {
  std::vector<Pending*> rest = group;
  while (!rest.empty()) {
    std::optional<std::size_t> failed;
    std::exception_ptr failure;
    try {
      transact(true, [&](Tx& tx) {
        failed.reset();
        for (std::size_t i = 0; i < rest.size(); ++i) {
          tx.set_write(i);
          try {
            (*rest[i]->work)(tx);
          } catch (const HeldBackFailure& e) {
            failed = e.write;  // an earlier write's statement, sent with this one's
            throw;
          } catch (...) {
            failed = i;
            throw;
          }
        }
        try {
          tx.flush();
        } catch (const HeldBackFailure& e) {
          failed = e.write;
          throw;
        }
      });
      return;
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
          transact(true, *p->work);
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
