// The telemetry upload: batches, what an answer takes away, pruning, the opt-out and the loop.
#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>

#include "request_util.hpp"
#include "runner_support.hpp"
#include "support/api_test_support.hpp"
#include "support/service_process.hpp"
#include "telemetry.hpp"

namespace kestrune::telemetry {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing::LogCapture;
using testing::run_sync;
using testing::ScopedEnv;
using testing::ScriptedServer;
using testing::SeenRequest;

// Gives the local calendar day of `t` as YYYY-MM-DD. The ten characters and the terminator fit in
// the 16 bytes, and the count strftime returns becomes the length of the string.
std::string local_date(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm));
}

// Builds n rows of today that differ in the feature alone, f0 to f(n-1), so that a feature name
// tells where its row stood in the queue. Each row has a count of 2: one success and one failure.
std::vector<UsageRow> usage_rows(int n) {
  std::vector<UsageRow> rows;
  for (int i = 0; i < n; ++i) rows.push_back({today(), "mode", "f" + std::to_string(i), 2, 1, 1});
  return rows;
}

class Upload : public ::testing::Test {
 protected:
  // The opt-out flag, the pending counters and the request session are shared by the whole
  // process, so each test starts by clearing all three.
  void SetUp() override {
    fs::create_directories(dir.path() / "data");
    OPT_OUT = false;
    forget_pending();
    request_util::detail::reset_session();
  }
  // Clears the same shared state again, so that a test outside this fixture does not inherit rows,
  // an opt-out or a session.
  void TearDown() override {
    OPT_OUT = false;
    forget_pending();
    request_util::detail::reset_session();
  }
  // Points the requests at `url`. The old override is destroyed before the new one is made, so two
  // of them never overlap.
  void use(const std::string& url) {
    server.reset();
    server.emplace("SERVER_URL", url.c_str());
  }
  // Replaces both lists rather than adding to them: a call that leaves out `failures` also empties
  // the failure rows.
  static void fill(std::vector<UsageRow> usage, std::vector<FailureRow> failures = {}) {
    with_pending([&](Pending& p) {
      p.usage = std::move(usage);
      p.failures = std::move(failures);
    });
  }
  // Returns a copy, so the rows a test looks at do not change when the counters do.
  static Pending pending() {
    return with_pending([](Pending& p) { return p; });
  }
  // Signs in, then answers the usage report with `reply` and the failure report with success.
  static std::string answer(const SeenRequest& r, const std::string& reply) {
    // The sign-in has to succeed first: after a session reset it comes before the first report.
    if (r.target == "/private/login")
      return ScriptedServer::json_reply(R"({"code":20000,"data":{"machine_session":"s"}})");
    if (r.target == "/private/report_feature_usage") return ScriptedServer::json_reply(reply);
    return ScriptedServer::json_reply(R"({"code":20000})");
  }

  // Members are built in this order and destroyed in reverse: `work` needs the folder's path, and
  // both overrides end before the folder goes.
  testing::TempDir dir;
  ScopedEnv work{"APP_WORK_DIR", dir.str().c_str()};
  std::optional<ScopedEnv> server;
};

// The JSON library sorts object keys by name, so the dumped text can be compared as a whole.
TEST(UploadItems, KeysInOrderAndAnEmptyPlatform) {
  EXPECT_EQ(
      usage_item({"2026-12-01", "mode", "cpu", 3, 2, 1}).dump(),
      R"({"category":"mode","count":3,"date":"2026-12-01","fail_count":1,"feature":"cpu","platform":"",)"
      R"("success_count":2})");
  EXPECT_EQ(
      failure_item({"2026-12-01", "batch", "device", "fp", "sample", 4, 1}).dump(),
      R"({"count":4,"date":"2026-12-01","error_kind":"device","fingerprint":"fp","platform":"",)"
      R"("retry_count":1,"sample":"sample","script":"batch"})");
}

TEST(Prune, DropsRowsBeforeTheCutOffDay) {
  // One reading of the clock serves both the expected days and the call, so a midnight between
  // them cannot shift the limit.
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  // 5,184,000 seconds are 60 days. A row of that very day stays; one dated 86,400 seconds earlier
  // goes, and so does one with an empty date.
  const std::string cutoff = local_date(t - 5'184'000);
  const std::string older = local_date(t - 5'184'000 - 86'400);
  Pending p;
  p.usage = {{older, "a", "old", 1, 0, 0},
             {cutoff, "a", "edge", 1, 0, 0},
             {"", "a", "blank", 1, 0, 0},
             {today(), "a", "now", 1, 0, 0}};
  p.failures = {{older, "s", "other", "fp", "x", 1, 0}, {cutoff, "s", "other", "fp", "x", 1, 0}};
  prune(p, now);
  ASSERT_EQ(p.usage.size(), 2u);
  EXPECT_EQ(p.usage[0].feature, "edge");
  EXPECT_EQ(p.usage[1].feature, "now");
  ASSERT_EQ(p.failures.size(), 1u);
  EXPECT_EQ(p.failures[0].date, cutoff);
}

TEST_F(Upload, TheLoopSendsTwoHundredRowsACycleToTheService) {
  testing::ServiceProcess svc;
  use(svc.url());
  fill(usage_rows(350), {{today(), "batch", "device", "fp1", "s", 2, 1}});
  LogCapture log;
  run_sync(upload_loop({std::chrono::milliseconds(10), std::chrono::milliseconds(10)}, 1));
  Pending after = pending();
  // One cycle sends 200 of the 350 rows from the front, which leaves 150: f200 to f349. The single
  // failure row goes in the same cycle.
  ASSERT_EQ(after.usage.size(), 150u);
  EXPECT_EQ(after.usage.front().feature, "f200");
  EXPECT_EQ(after.usage.back().feature, "f349");
  EXPECT_TRUE(after.failures.empty());
  EXPECT_TRUE(log.has(spdlog::level::info, "[telemetry] reported 200 usage row(s)")) << log.dump();
  EXPECT_TRUE(log.has(spdlog::level::info, "[telemetry] reported 1 failure row(s)")) << log.dump();

  // The first of these two cycles sends the remaining 150 rows. The second finds none, so the line
  // about 150 rows appears once.
  run_sync(upload_loop({std::chrono::milliseconds(1), std::chrono::milliseconds(10)}, 2));
  EXPECT_TRUE(pending().usage.empty());
  EXPECT_EQ(log.count("[telemetry] reported 150 usage row(s)"), 1) << log.dump();
}

TEST_F(Upload, AcceptedTakesAwayThatManyOfTheSentRows) {
  // A whole number from 0 to the 200 rows sent is taken as it stands. Anything else under a
  // successful code (missing, negative, a fraction, a text, 500, `data` as an array) counts as all
  // 200 accepted.
  struct Case {
    const char* reply;
    std::size_t left;  // of 200 sent
    // Null when no report line is expected, as with 0 accepted rows.
    const char* logged;
  } cases[] = {
      {R"({"code":20000,"data":{"accepted":150}})", 50, "[telemetry] reported 150 usage row(s)"},
      {R"({"code":20000,"data":{"accepted":0}})", 200, nullptr},
      {R"({"code":20000})", 0, "[telemetry] reported 200 usage row(s)"},
      {R"({"code":20000,"data":{"accepted":-1}})", 0, "[telemetry] reported 200 usage row(s)"},
      {R"({"code":20000,"data":{"accepted":12.5}})", 0, "[telemetry] reported 200 usage row(s)"},
      {R"({"code":20000,"data":{"accepted":"150"}})", 0, "[telemetry] reported 200 usage row(s)"},
      {R"({"code":20000,"data":{"accepted":500}})", 0, "[telemetry] reported 200 usage row(s)"},
      {R"({"code":20000,"data":[1]})", 0, "[telemetry] reported 200 usage row(s)"},
  };
  for (const auto& c : cases) {
    forget_pending();
    fill(usage_rows(200));
    ScriptedServer srv([&](const SeenRequest& r) { return answer(r, c.reply); });
    use(srv.url());
    // Drops the session obtained from the previous case's server, so that this case signs in to
    // its own.
    request_util::detail::reset_session();
    LogCapture log;
    run_sync(upload_usage());
    Pending after = pending();
    ASSERT_EQ(after.usage.size(), c.left) << c.reply;
    // Accepted rows leave from the front: 150 of f0 to f199 are gone, so f150 comes first.
    if (c.left == 50) {
      EXPECT_EQ(after.usage.front().feature, "f150") << "the rows beyond the accepted ones stay";
    }
    if (c.left > 0) {
      EXPECT_EQ(after.usage.front().count, 2) << "untouched rows keep their counts";
    }
    EXPECT_EQ(log.count_containing("[telemetry] reported"), c.logged ? 1 : 0) << c.reply;
    if (c.logged) {
      EXPECT_TRUE(log.has(spdlog::level::info, c.logged)) << log.dump();
    }
  }
}

TEST_F(Upload, RepliesWithoutSuccessKeepEveryRow) {
  // Success needs the integer 20000 in an object. The same number as a text, as 20000.0 or inside
  // an array does not count.
  for (const char* reply : {R"({"code":40000,"message":"no"})", R"({"code":"20000"})",
                            R"({"code":20000.0})", R"([20000])"}) {
    forget_pending();
    fill(usage_rows(3));
    ScriptedServer srv([&](const SeenRequest& r) { return answer(r, reply); });
    use(srv.url());
    request_util::detail::reset_session();
    LogCapture log;
    run_sync(upload_usage());
    // Compares whole rows, so a changed count would show as well as a lost row.
    EXPECT_EQ(pending().usage, usage_rows(3)) << reply;
    EXPECT_TRUE(log.has(spdlog::level::debug,
                        "[telemetry] usage report not accepted: " + json::parse(reply).dump()))
        << log.dump();
  }
}

TEST_F(Upload, AFailedRequestKeepsTheRowsAndTheFailureUploadStillRuns) {
  // A loopback port where no server is expected, so that both requests fail without an answer.
  use("http://127.0.0.1:9");
  fill(usage_rows(2), {{today(), "batch", "device", "fp", "s", 1, 0}});
  LogCapture log;
  run_sync(report_stats());
  EXPECT_EQ(pending().usage.size(), 2u);
  EXPECT_EQ(pending().failures.size(), 1u);
  EXPECT_TRUE(
      log.has(spdlog::level::debug, "[telemetry] usage report failed: Failed to call client API"));
  EXPECT_TRUE(log.has(spdlog::level::debug,
                      "[telemetry] failure report failed: Failed to call client API"));
}

TEST_F(Upload, CountsRecordedDuringTheRequestStay) {
  // Read once, so that the rows filled in and those recorded during the request share a day even
  // across midnight.
  const std::string date = today();
  fill({{date, "mode", "cpu", 2, 2, 0}}, {{date, "batch", "device", "fp", "old sample", 3, 1}});
  // The handler changes the counters before it replies, so the change falls between the copying of
  // the rows and the taking away of what was sent.
  ScriptedServer srv([&](const SeenRequest& r) {
    // A job finishes while the batch is on its way.
    if (r.target == "/private/report_feature_usage")
      record_usage_on(date, "mode", "cpu", Outcome::Failure);
    if (r.target == "/private/report_task_failure")
      with_pending([](Pending& p) {
        p.failures[0].count += 1;
        p.failures[0].sample = "new sample";
      });
    return answer(r, R"({"code":20000})");
  });
  use(srv.url());
  run_sync(report_stats());
  Pending after = pending();
  ASSERT_EQ(after.usage.size(), 1u);
  // What was sent is subtracted: count 2 + 1 - 2 = 1, successes 2 - 2 = 0, failures 0 + 1 - 0 = 1.
  EXPECT_EQ(after.usage[0], (UsageRow{date, "mode", "cpu", 1, 0, 1}));
  ASSERT_EQ(after.failures.size(), 1u);
  // Count 3 + 1 - 3 = 1 and retries 1 - 1 = 0. The newer sample outlives the subtraction.
  EXPECT_EQ(after.failures[0], (FailureRow{date, "batch", "device", "fp", "new sample", 1, 0}));
  // What was sent: the rows as they were copied.
  auto sent = srv.requests();
  // The sign-in, the usage report and the failure report, in that order, so index 1 is the usage
  // report.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(json::parse(sent[1].body),
            json({{"items", {usage_item({date, "mode", "cpu", 2, 2, 0})}}}));
}

TEST_F(Upload, NothingIsSentForEmptyCountersOrWhenStatisticsAreOff) {
  ScriptedServer srv([](const SeenRequest& r) { return answer(r, R"({"code":20000})"); });
  use(srv.url());
  run_sync(report_stats());
  // With nothing to report there is not even a sign-in.
  EXPECT_EQ(srv.requests().size(), 0u);

  fill(usage_rows(5), {{today(), "batch", "device", "fp", "s", 1, 0}});
  OPT_OUT = true;
  run_sync(report_stats());
  // Opting out discards the waiting rows instead of holding them back, and the stored file is
  // emptied too.
  EXPECT_EQ(pending(), Pending{});
  EXPECT_EQ(testing::read_file(dir.path() / "data" / "telemetry.json"),
            R"({"usage":[],"failures":[]})");
  EXPECT_EQ(srv.requests().size(), 0u);
}

}  // namespace
}  // namespace kestrune::telemetry
