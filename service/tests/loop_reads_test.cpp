// Reads asked for on a network thread: answered there over the loop's own connection, and
// still each alone, past a slow read, a dropped connection and the end of the loop.
#include <future>
#include <limits>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "event_loop.hpp"
#include "service_fixture.hpp"

namespace kestrune::service {
namespace {

namespace asio = boost::asio;

// An event loop on a thread of its own, as a network thread runs one.
class Loop {
 public:
  Loop() : guard_(asio::make_work_guard(io_)) {
    thread_ = std::thread([this] {
      EventLoop here(io_, posted_);
      io_.run();
    });
  }
  ~Loop() { end(); }
  // Runs `work` on the loop and waits for it.
  void run(const std::function<void()>& work) {
    std::promise<void> ran;
    asio::post(io_, [&] {
      work();
      ran.set_value();
    });
    ran.get_future().wait();
  }
  // Stops the loop at once, with whatever it still has to do, and ends what it kept.
  void end() {
    if (!thread_.joinable()) return;
    io_.stop();
    thread_.join();
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  // What other threads hand the loop runs on it, in order.
  class Posted final : public HandBack {
   public:
    explicit Posted(asio::io_context& io) : io_(io) {}

   private:
    void deliver_all(std::vector<Work> work) override {
      asio::post(io_, [work = std::move(work)] {
        for (const Work& w : work) w();
      });
    }
    asio::io_context& io_;
  };

  asio::io_context io_{1};
  Posted posted_{io_};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

struct Answer {
  std::optional<std::vector<std::vector<Value>>> rows;  // none: failed
  std::thread::id on;
};

class LoopReads : public testing::ServiceTest {
 protected:
  // Submits one read from the current thread; its answer lands in `answer`.
  void submit(const std::string& sql, std::vector<Param> params, std::promise<Answer>& answer) {
    db->submit_read(sql, std::move(params), [&answer](const std::exception_ptr& error, Rows rows) {
      Answer a{std::nullopt, std::this_thread::get_id()};
      if (!error) a.rows = std::move(rows.rows_);
      answer.set_value(std::move(a));
    });
  }
  static Answer wait(std::promise<Answer>& answer, std::chrono::milliseconds limit) {
    auto f = answer.get_future();
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "no answer within " << limit.count() << " ms";
      return {};
    }
    return f.get();
  }
  // Reads until one is answered on the loop's thread: its connection is open then.
  bool warm(Loop& loop, int tries = 300) {
    for (int i = 0; i < tries; ++i) {
      std::promise<Answer> answer;
      loop.run([&] { submit("SELECT 1", {}, answer); });
      if (wait(answer, std::chrono::seconds(10)).on == loop.id()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  static std::int64_t integer(const Answer& a) {
    return std::get<std::int64_t>(a.rows->at(0).at(0));
  }
};

// Reads asked for in one turn of the loop, many of one statement among them: each gets its
// own rows on the loop's thread; with a failing read among them, each is still answered alone.
TEST_P(LoopReads, AreAnsweredOnTheLoopEachAlone) {
  testing::add_mixed_read_rows(*db);
  Loop loop;
  ASSERT_TRUE(warm(loop));
  const std::string awkward[] = {"", "NULL", "a,b", "{x}", "say \"hi\"", "back\\slash", "ünï 漢字"};
  const std::string echo = "SELECT ?, CAST(? AS BIGINT)";
  std::vector<std::promise<Answer>> answers(std::size(awkward) * 8);
  loop.run([&] {
    for (std::size_t i = 0; i < answers.size(); ++i)
      submit(echo, {awkward[i % std::size(awkward)], static_cast<std::int64_t>(i)}, answers[i]);
  });
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const Answer a = wait(answers[i], std::chrono::seconds(10));
    ASSERT_TRUE(a.rows) << i;
    const std::vector<std::vector<Value>> want = {
        {awkward[i % std::size(awkward)], static_cast<std::int64_t>(i)}};
    EXPECT_EQ(*a.rows, want) << i;
    if (GetParam() == Engine::postgresql) {
      EXPECT_EQ(a.on, loop.id()) << i;
    }
  }

  const auto& cases = testing::mixed_reads();
  for (int turn = 0; turn < 2; ++turn) {  // the second after the failures of the first
    std::vector<std::promise<Answer>> mixed(cases.size() * 10);
    loop.run([&] {
      for (std::size_t i = 0; i < mixed.size(); ++i)
        submit(cases[i % cases.size()].sql, cases[i % cases.size()].params, mixed[i]);
    });
    for (std::size_t i = 0; i < mixed.size(); ++i) {
      const auto& c = cases[i % cases.size()];
      const Answer a = wait(mixed[i], std::chrono::seconds(10));
      EXPECT_EQ(a.rows.has_value(), c.answer.has_value()) << c.what << ", read " << i;
      if (a.rows && c.answer) {
        EXPECT_EQ(integer(a), *c.answer) << c.what << ", read " << i;
      }
    }
  }
  // The loop's connection still answers once its failed batches are behind it.
  EXPECT_TRUE(warm(loop));
}

TEST_P(LoopReads, ASlowReadHoldsUpNoOther) {
  if (db->reads_at_once()) GTEST_SKIP() << "reads answer at once on this engine";
  Loop loop;
  ASSERT_TRUE(warm(loop));
  std::promise<Answer> slow, quick;
  loop.run([&] { submit("SELECT pg_sleep(3)", {}, slow); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  loop.run([&] { submit("SELECT CAST(? AS BIGINT) + 1", {41}, quick); });
  const Answer a = wait(quick, std::chrono::milliseconds(1500));
  ASSERT_TRUE(a.rows) << "the quick read waited for the slow one, or failed";
  EXPECT_EQ(integer(a), 42);
  auto slow_done = slow.get_future();
  EXPECT_EQ(slow_done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  slow_done.wait();
}

TEST_P(LoopReads, GoOnAfterTheDatabaseDroppedTheirConnection) {
  if (GetParam() != Engine::postgresql) GTEST_SKIP() << "a file has no connection to drop";
  Loop loop;
  ASSERT_TRUE(warm(loop));
  auto other = open_store(db_place);
  other->read_one(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
      "AND pid <> pg_backend_pid()");
  // Every read is answered, by a reader thread while the loop's connection opens again.
  for (int i = 0; i < 8; ++i) {
    std::promise<Answer> answer;
    loop.run([&] { submit("SELECT CAST(? AS BIGINT)", {7}, answer); });
    const Answer a = wait(answer, std::chrono::seconds(10));
    if (a.rows) {
      EXPECT_EQ(integer(a), 7);
    }
  }
  EXPECT_TRUE(warm(loop)) << "the loop never read over a connection of its own again";
}

// A loop that stops with reads under way: each is still answered, none is dropped.
TEST_P(LoopReads, ALoopThatEndsAnswersItsReads) {
  Loop loop;
  ASSERT_TRUE(warm(loop));
  std::vector<std::promise<Answer>> answers(20);
  loop.run([&] {
    if (!db->reads_at_once())
      submit("SELECT pg_sleep(0.3)", {}, answers[0]);
    else
      submit("SELECT 1", {}, answers[0]);
    for (std::size_t i = 1; i < answers.size(); ++i)
      submit("SELECT CAST(? AS BIGINT)", {static_cast<std::int64_t>(i)}, answers[i]);
  });
  loop.end();
  for (std::size_t i = 1; i < answers.size(); ++i) {
    const Answer a = wait(answers[i], std::chrono::seconds(10));
    ASSERT_TRUE(a.rows) << i;
    EXPECT_EQ(integer(a), static_cast<std::int64_t>(i));
  }
  EXPECT_TRUE(wait(answers[0], std::chrono::seconds(10)).rows);
}

// A service on a machine of many processors keeps to a bounded number of connections: the
// loops past that number leave their reads to the store's readers.
TEST_P(LoopReads, OnlySoManyLoopsHaveAConnectionOfTheirOwn) {
  if (db->reads_at_once()) GTEST_SKIP() << "reads answer at once on this engine";
  constexpr int kMost = 16;
  std::vector<std::unique_ptr<Loop>> loops;
  for (int i = 0; i < kMost + 3; ++i) loops.push_back(std::make_unique<Loop>());
  for (int i = 0; i < kMost; ++i) ASSERT_TRUE(warm(*loops[i])) << i;
  for (int i = kMost; i < kMost + 3; ++i) EXPECT_FALSE(warm(*loops[i], 20)) << i;
  // A loop that ends gives its connection back for a loop that starts.
  loops.front().reset();
  Loop later;
  EXPECT_TRUE(warm(later));
}

KESTRUNE_ON_BOTH_ENGINES(LoopReads);

}  // namespace
}  // namespace kestrune::service
