// Writes that wait at the same time commit together; one that fails does not take the others
// of its group with it.
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "service_fixture.hpp"

namespace kestrune::service {
namespace {

class Store : public testing::ServiceTest {
 protected:
  // Holds a write open that has added the row 'holder', so that writers queue behind it.
  std::thread hold_a_write(std::promise<void>& release) {
    return ServiceTest::hold_a_write(release, [](Tx& tx) {
      tx.run("INSERT INTO login_budget (peer, next_ms) VALUES ('holder', 0)");
    });
  }
  // Waits (bounded) until `n` writers have queued: their rows count is not visible yet, so
  // the test counts the threads that entered write().
  static void wait_for(std::atomic<int>& entered, int n) {
    for (int i = 0; i < 5000 && entered < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(
        std::chrono::milliseconds(50));  // from entering write() to queuing in it
  }
};

TEST_P(Store, AFailingWriteOfAGroupFailsAlone) {
  std::promise<void> release;
  std::thread holder = hold_a_write(release);
  constexpr int kWriters = 6, kFailing = 3;
  std::atomic<int> entered{0};
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < kWriters; ++i)
    results.push_back(std::async(std::launch::async, [&, i] {
      try {
        ++entered;
        return db->write([&](Tx& tx) {
          tx.run("INSERT INTO login_budget (peer, next_ms) VALUES (?, ?)",
                 {"writer-" + std::to_string(i), i});
          // A second row with the holder's key, committed before the group: the statement
          // fails, after this writer's own row.
          if (i == kFailing)
            tx.run("INSERT INTO login_budget (peer, next_ms) VALUES ('holder', 0)");
          return std::string("ok");
        });
      } catch (const DbError&) {
        return std::string("failed");
      }
    }));
  wait_for(entered, kWriters);
  release.set_value();
  holder.join();
  for (int i = 0; i < kWriters; ++i)
    EXPECT_EQ(results[i].get(), i == kFailing ? "failed" : "ok") << i;
  EXPECT_EQ(stored("SELECT COUNT(*) FROM login_budget WHERE peer LIKE 'writer-%'"), kWriters - 1);
  EXPECT_EQ(stored("SELECT COUNT(*) FROM login_budget WHERE peer = 'writer-3'"), 0);
  EXPECT_EQ(stored("SELECT COUNT(*) FROM login_budget WHERE peer = 'holder'"), 1);
}

TEST_P(Store, AnExceptionOfTheCallerReachesOnlyItsWrite) {
  std::promise<void> release;
  std::thread holder = hold_a_write(release);
  std::atomic<int> entered{0};
  auto thrower = std::async(std::launch::async, [&] {
    ++entered;
    db->write([&](Tx& tx) {
      tx.run("INSERT INTO login_budget (peer, next_ms) VALUES ('thrower', 0)");
      throw std::invalid_argument("not this one");
    });
  });
  auto writer = std::async(std::launch::async, [&] {
    ++entered;
    return db->write([&](Tx& tx) {
      return tx
          .query("INSERT INTO login_budget (peer, next_ms) VALUES ('writer', 7) RETURNING next_ms")
          .integer(0, 0);
    });
  });
  wait_for(entered, 2);
  release.set_value();
  holder.join();
  EXPECT_THROW(thrower.get(), std::invalid_argument);
  EXPECT_EQ(writer.get(), 7);
  EXPECT_EQ(stored("SELECT COUNT(*) FROM login_budget WHERE peer = 'thrower'"), 0);
  EXPECT_EQ(stored("SELECT COUNT(*) FROM login_budget WHERE peer = 'writer'"), 1);
}

TEST_P(Store, AQueryAfterStatementsNobodyReadSeesThem) {
  const auto value = db->write([](Tx& tx) {
    tx.run("INSERT INTO login_budget (peer, next_ms) VALUES ('order', 1)");
    tx.run("UPDATE login_budget SET next_ms = next_ms * 10 WHERE peer = 'order'");
    tx.run("UPDATE login_budget SET next_ms = next_ms + 2 WHERE peer = 'order'");
    return tx.query("SELECT next_ms FROM login_budget WHERE peer = 'order'").integer(0, 0);
  });
  EXPECT_EQ(value, 12);
  EXPECT_EQ(stored("SELECT next_ms FROM login_budget WHERE peer = 'order'"), 12);
}

// The failing statement's answer may come only while a later write of the group runs (at its
// query) or when the group ends: either way only the write that sent it fails.
TEST_P(Store, AStatementThatFailsLateFailsOnlyItsWrite) {
  struct Case {
    const char* name;
    bool later_writers_query;
    bool failing_write_queries_after;
  };
  const Case cases[] = {
      {"the next writes' queries meet it", true, false},
      {"the group's end meets it", false, false},
      {"its own query meets it", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db->write([](Tx& tx) { tx.run("DELETE FROM login_budget"); });
    std::promise<void> release;
    std::thread holder = hold_a_write(release);
    constexpr int kWriters = 4, kFailing = 1;
    std::atomic<int> entered{0};
    std::vector<std::future<std::string>> results;
    // Started one by one, so that they queue, and commit, in this order.
    for (int i = 0; i < kWriters; ++i) {
      results.push_back(std::async(std::launch::async, [&, i] {
        try {
          ++entered;
          return db->write([&](Tx& tx) {
            const std::string peer = "writer-" + std::to_string(i);
            if (i == kFailing) {
              tx.run("INSERT INTO login_budget (peer, next_ms) VALUES (?, 0)", {peer});
              tx.run("INSERT INTO login_budget (peer, next_ms) VALUES ('holder', 0)");
              if (c.failing_write_queries_after) tx.query("SELECT COUNT(*) FROM login_budget");
            } else if (i > kFailing && c.later_writers_query) {
              tx.query("INSERT INTO login_budget (peer, next_ms) VALUES (?, ?) RETURNING peer",
                       {peer, i});
            } else {
              tx.run("INSERT INTO login_budget (peer, next_ms) VALUES (?, ?)", {peer, i});
            }
            return std::string("ok");
          });
        } catch (const DbError&) {
          return std::string("failed");
        }
      }));
      wait_for(entered, i + 1);
    }
    release.set_value();
    holder.join();
    for (int i = 0; i < kWriters; ++i)
      EXPECT_EQ(results[i].get(), i == kFailing ? "failed" : "ok") << i;
    EXPECT_EQ(stored("SELECT COUNT(*) FROM login_budget WHERE peer LIKE 'writer-%'"), kWriters - 1);
    EXPECT_EQ(stored("SELECT COUNT(*) FROM login_budget WHERE peer = 'writer-1'"), 0);
  }
}

// Reads sent without waiting, many at once as a flood of requests sends them: each is
// answered alone, a failing one with its error and the others with their rows.
TEST_P(Store, ReadsSentTogetherAreAnsweredEachAlone) {
  testing::add_mixed_read_rows(*db);
  const auto& cases = testing::mixed_reads();
  std::vector<std::promise<std::optional<std::int64_t>>> answers(cases.size() * 20);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const auto& c = cases[i % cases.size()];
    db->submit_read(c.sql, c.params,
                    [&answers, i](const std::exception_ptr& error, const Rows& rows) {
                      if (error)
                        answers[i].set_value(std::nullopt);
                      else
                        answers[i].set_value(rows.integer(0, 0));
                    });
  }
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const auto& c = cases[i % cases.size()];
    auto answer = answers[i].get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.what;
    EXPECT_EQ(answer.get(), c.answer) << c.what << ", read " << i;
  }
  // Text the store cannot keep is refused before it is sent, as read_one refuses it.
  EXPECT_THROW(db->submit_read("SELECT ?", {std::string("a\0b", 3)}, [](auto, auto) {}),
               UnstorableText);
}

// Reads of one statement sent at once: each gets the rows of its own parameters, in its own
// order and within its own limit, whatever else was sent with it.
TEST_P(Store, ReadsOfOneStatementSentTogetherEachGetTheirOwnRows) {
  db->write([](Tx& tx) {
    tx.run(
        "INSERT INTO login_budget (peer, next_ms) VALUES ('a', 1), ('b', 2), ('c', 3), ('d', 4)");
  });
  using Table = std::vector<std::vector<Value>>;
  struct Case {
    std::string sql;
    std::vector<Param> params;
    Table rows;
  };
  const std::string page =
      "SELECT peer, next_ms FROM login_budget WHERE next_ms >= ? ORDER BY next_ms DESC LIMIT ?";
  const std::string echo = "SELECT ?, CAST(? AS BIGINT)";
  const std::string awkward[] = {"",           "NULL",        "a,b",      "{x}",
                                 "say \"hi\"", "back\\slash", "ünï 漢字", " pad "};
  std::vector<Case> cases = {
      {page, {2, 2}, {{std::string("d"), std::int64_t{4}}, {std::string("c"), std::int64_t{3}}}},
      {page, {4, 10}, {{std::string("d"), std::int64_t{4}}}},
      {page, {9, 10}, {}},
      {page, {1, 1}, {{std::string("d"), std::int64_t{4}}}},
      {echo, {nullptr, 5}, {{nullptr, std::int64_t{5}}}},
      // The same statement with a number where the others have a text.
      {echo, {7, 7}, {{std::string("7"), std::int64_t{7}}}},
  };
  for (std::size_t i = 0; i < std::size(awkward); ++i)
    cases.push_back({echo,
                     {awkward[i], static_cast<std::int64_t>(i)},
                     {{awkward[i], static_cast<std::int64_t>(i)}}});
  // On a store whose reads wait, its readers are kept busy a while first, so that the reads
  // below queue up and go out in batches of many.
  std::vector<std::promise<void>> slept(db->reads_at_once() ? 0 : 4);
  for (auto& s : slept) {
    db->submit_read("SELECT pg_sleep(0.3)", {}, [&s](auto, auto) { s.set_value(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<std::promise<Table>> answers(cases.size() * 10);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const auto& c = cases[i % cases.size()];
    db->submit_read(c.sql, c.params, [&answers, i](const std::exception_ptr& error, Rows rows) {
      if (error)
        answers[i].set_exception(error);
      else
        answers[i].set_value(std::move(rows.rows_));
    });
  }
  for (std::size_t i = 0; i < answers.size(); ++i) {
    auto answer = answers[i].get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready) << i;
    Table got = answer.get();
    // SQLite answers the echoed number as the number it was given, PostgreSQL as text.
    if (cases[i % cases.size()].params.front().value.index() == 1 && !got.empty() &&
        std::holds_alternative<std::int64_t>(got[0][0]))
      got[0][0] = std::to_string(std::get<std::int64_t>(got[0][0]));
    EXPECT_EQ(got, cases[i % cases.size()].rows) << "read " << i;
  }
  for (auto& s : slept) s.get_future().wait();
}

// A read that takes long holds up no other: the ones after it are answered meanwhile.
TEST_P(Store, ASlowReadHoldsUpNoOther) {
  if (db->reads_at_once()) GTEST_SKIP() << "reads answer at once on this engine";
  std::promise<void> slow;
  db->submit_read("SELECT pg_sleep(3)", {}, [&slow](auto, auto) { slow.set_value(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::promise<std::int64_t> quick;
  db->submit_read("SELECT CAST(? AS BIGINT) + 1", {41},
                  [&quick](const std::exception_ptr& error, Rows rows) {
                    if (error)
                      quick.set_exception(error);
                    else
                      quick.set_value(rows.integer(0, 0));
                  });
  auto answer = quick.get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::milliseconds(1500)), std::future_status::ready)
      << "the quick read waited for the slow one";
  EXPECT_EQ(answer.get(), 42);
  auto slow_done = slow.get_future();
  EXPECT_EQ(slow_done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  slow_done.wait();
}

// The caller of a write that takes long over its answer holds up no later write: the next
// group commits meanwhile.
TEST_P(Store, ASlowAnswerHoldsUpNoCommit) {
  auto committed = [&](const char* peer) {
    return db->read_one("SELECT COUNT(*) FROM login_budget WHERE peer = ?", {peer}).integer(0, 0) ==
           1;
  };
  std::promise<bool> first_answered;
  std::atomic<bool> first_answering{false};
  db->submit([](Tx& tx) { tx.run("INSERT INTO login_budget (peer, next_ms) VALUES ('first', 1)"); },
             [&](const std::exception_ptr&) {
               first_answering = true;
               // Takes its answer on only once the next write has committed (or 5 s have gone).
               bool seen = false;
               for (int i = 0; i < 500 && !seen; ++i) {
                 seen = committed("second");
                 if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
               }
               first_answered.set_value(seen);
             });
  for (int i = 0; i < 500 && !first_answering; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::promise<void> second_answered;
  db->submit(
      [](Tx& tx) { tx.run("INSERT INTO login_budget (peer, next_ms) VALUES ('second', 2)"); },
      [&](const std::exception_ptr&) { second_answered.set_value(); });
  EXPECT_TRUE(first_answered.get_future().get())
      << "the second write waited for the first's answer";
  second_answered.get_future().wait();
  EXPECT_TRUE(committed("first"));
}

// The database ends every connection of the store: the reads under way are answered with an
// error, and the next read works on a new connection.
TEST_P(Store, ReadsGoOnAfterTheDatabaseDroppedTheirConnection) {
  if (GetParam() != Engine::postgresql) GTEST_SKIP() << "a file has no connection to drop";
  auto read = [&] {
    std::promise<std::optional<std::int64_t>> answer;
    db->submit_read("SELECT CAST(? AS BIGINT)", {7},
                    [&](const std::exception_ptr& error, const Rows& rows) {
                      answer.set_value(error ? std::nullopt : std::optional(rows.integer(0, 0)));
                    });
    auto f = answer.get_future();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return f.get();
  };
  for (int i = 0; i < 8; ++i) EXPECT_EQ(read(), 7);  // every reader has its connection
  auto other = open_store(db_place);
  other->read_one(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
      "AND pid <> pg_backend_pid()");
  // Each reader that had a connection fails the batch it sends over it, then opens another.
  // Which readers the reads reach is the readers' own affair: read until 8 in a row work.
  int failed = 0, in_a_row = 0;
  for (int i = 0; i < 40 && in_a_row < 8; ++i) {
    if (const auto answer = read()) {
      EXPECT_EQ(*answer, 7);
      ++in_a_row;
    } else {
      ++failed;
      in_a_row = 0;
    }
  }
  EXPECT_GE(failed, 1) << "the reads met no dropped connection";
  EXPECT_LE(failed, 8) << "one failed read for each reader (at most 8) at most";
  EXPECT_EQ(in_a_row, 8) << "the reads did not go on";
}

KESTRUNE_ON_BOTH_ENGINES(Store);

// An SQLite file's commit writes its log; the write is answered once the log is on disk.
class SqliteLog : public ::testing::Test {
 protected:
  void SetUp() override {
    file = (dir.path() / "log.db").string();
    StoreOptions options;
    options.sync_log = [this](int fd) {
      struct stat held = {};
      ::fstat(fd, &held);
      std::unique_lock lock(mutex);
      flushed.push_back(held.st_ino);
      changed.notify_all();
      changed.wait(lock, [&] { return flushing_ends; });
      return error;
    };
    db = open_store(file, options);
    db->create_schema("CREATE TABLE kept (k TEXT PRIMARY KEY)");
  }
  // A test that stopped while holding the flushes must not leave the store waiting on them.
  void TearDown() override { end_flushes(); }
  // Holds the flushes from now on until end_flushes().
  void hold_flushes() {
    std::lock_guard lock(mutex);
    flushing_ends = false;
  }
  void end_flushes() {
    std::lock_guard lock(mutex);
    flushing_ends = true;
    changed.notify_all();
  }
  // Waits (bounded) until `n` flushes have begun.
  bool flushes_begun(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return flushed.size() >= n; });
  }
  std::future<std::exception_ptr> submit(const std::string& key) {
    auto answered = std::make_shared<std::promise<std::exception_ptr>>();
    auto future = answered->get_future();
    db->submit([key](Tx& tx) { tx.run("INSERT INTO kept (k) VALUES (?)", {key}); },
               [answered](const std::exception_ptr& error) { answered->set_value(error); });
    return future;
  }

  kestrune::testing::TempDir dir;
  std::string file;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<ino_t> flushed;  // the file each flush was of
  bool flushing_ends = true;
  int error = 0;  // what the flushes answer
  std::unique_ptr<kestrune::service::Store> db;
};

TEST_F(SqliteLog, AWriteIsAnsweredOnlyOnceItsLogIsOnDisk) {
  const std::size_t before = flushed.size();
  hold_flushes();
  auto answer = submit("a");
  ASSERT_TRUE(flushes_begun(before + 1));
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "answered before its log was on disk";
  // Committed meanwhile: only its answer waits.
  EXPECT_EQ(db->read_one("SELECT COUNT(*) FROM kept WHERE k = 'a'").integer(0, 0), 1);
  struct stat log = {};
  ASSERT_EQ(::stat((file + "-wal").c_str(), &log), 0);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(flushed.back(), log.st_ino) << "the flush was not of the log";
  }
  end_flushes();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(answer.get(), nullptr);
}

TEST_F(SqliteLog, AFailedFlushFailsItsWritesAndEveryWriteAfterIt) {
  {
    std::lock_guard lock(mutex);
    error = EIO;
  }
  auto message = [](std::future<std::exception_ptr> answer) -> std::string {
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "no answer";
    try {
      if (auto failure = answer.get()) std::rethrow_exception(failure);
      return "done";
    } catch (const DbError& e) {
      return e.what();
    }
  };
  EXPECT_NE(message(submit("a")).find("could not be put on disk"), std::string::npos);
  // The disk answers again, but what it dropped may be missing from the log.
  {
    std::lock_guard lock(mutex);
    error = 0;
  }
  EXPECT_NE(message(submit("b")).find("could not be put on disk"), std::string::npos);
}

}  // namespace
}  // namespace kestrune::service
