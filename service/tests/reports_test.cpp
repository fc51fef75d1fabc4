#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "service_fixture.hpp"
#include "support/service_process.hpp"

namespace kestrune::service {
namespace {
using nlohmann::json;
using testing::Headers;

class Reports : public testing::ServiceTest {
 protected:
  static json usage(const std::string& feature, int count) {
    return {{"category", "mode"}, {"count", count}, {"date", "2026-12-01"},  {"fail_count", 0},
            {"feature", feature}, {"platform", ""}, {"success_count", count}};
  }
  static json failure(const std::string& fp, int count) {
    return {{"count", count},           {"date", "2026-12-01"}, {"error_kind", "device"},
            {"fingerprint", fp},        {"platform", ""},       {"retry_count", 1},
            {"sample", "sample " + fp}, {"script", "batch"}};
  }
  json send(const char* path, const json& items, const std::string& token) {
    return post(path, {{"items", items}}, session_headers(token)).json();
  }
};

TEST_P(Reports, AcceptedRowsAreStoredAndAddUpByKey) {
  std::string token = login();
  json r = send("/private/report_feature_usage", {usage("cpu", 2), usage("gpu", 1)}, token);
  EXPECT_EQ(r["code"], 20000);
  EXPECT_EQ(r["data"]["accepted"], 2);
  send("/private/report_feature_usage", json::array({usage("cpu", 3)}), token);
  EXPECT_EQ(stored("SELECT count FROM usage_reports WHERE feature = 'cpu'"), 5);
  EXPECT_EQ(stored("SELECT success_count FROM usage_reports WHERE feature = 'cpu'"), 5);
  EXPECT_EQ(stored("SELECT COUNT(*) FROM usage_reports"), 2);

  r = send("/private/report_task_failure", {failure("f1", 1), failure("f1", 2)}, token);
  EXPECT_EQ(r["data"]["accepted"], 2);
  EXPECT_EQ(stored("SELECT count FROM failure_reports"), 3);
  EXPECT_EQ(stored("SELECT retry_count FROM failure_reports"), 2);
  // Of one row named twice in one report, the later sample is kept.
  json earlier = failure("f2", 1), later = failure("f2", 1);
  later["sample"] = "the later sample";
  send("/private/report_task_failure", {earlier, later}, token);
  EXPECT_EQ(db->read_one("SELECT sample FROM failure_reports WHERE fingerprint = 'f2'").text(0, 0),
            "the later sample");
}

TEST_P(Reports, TakesItemsUpToTheFirstMalformedOneAndAtMost200) {
  std::string token = login();
  json bad = usage("bad", 1);
  bad["count"] = -1;
  json no_feature = usage("x", 1);
  no_feature.erase("feature");
  struct Case {
    const char* name;
    json items;
    int accepted;
  } cases[] = {
      {"negative count third", {usage("a", 1), usage("b", 1), bad, usage("c", 1)}, 2},
      {"missing key first", {no_feature, usage("d", 1)}, 0},
      {"not an object", {usage("e", 1), "text"}, 1},
      {"empty", json::array(), 0},
  };
  for (const auto& c : cases) {
    json r = send("/private/report_feature_usage", c.items, token);
    EXPECT_EQ(r["code"], 20000) << c.name;
    EXPECT_EQ(r["data"]["accepted"], c.accepted) << c.name;
  }
  EXPECT_EQ(stored("SELECT COUNT(*) FROM usage_reports"), 3);

  json many = json::array();
  for (int i = 0; i < 250; ++i) many.push_back(failure("fp" + std::to_string(i), 1));
  EXPECT_EQ(send("/private/report_task_failure", many, token)["data"]["accepted"], 200);
  EXPECT_EQ(stored("SELECT COUNT(*) FROM failure_reports"), 200);
}

TEST_P(Reports, RefusedWithoutSessionOrItems) {
  std::string token = login();
  for (const char* path : {"/private/report_feature_usage", "/private/report_task_failure"}) {
    EXPECT_EQ(post(path, {{"items", json::array({usage("a", 1)})}}).json()["code"], 40902) << path;
    EXPECT_EQ(post(path, {{"items", "no"}}, session_headers(token)).json()["code"], 40000) << path;
    EXPECT_EQ(post(path, json::object(), session_headers(token)).json()["code"], 40000) << path;
  }
  EXPECT_EQ(stored("SELECT COUNT(*) FROM usage_reports"), 0);
}

// Reports of several sessions committed as one group: each is answered for its own session
// and counted for its own installation, whatever else the group held.
TEST_P(Reports, ReportsCommittedTogetherAnswerAndCountForTheirOwnSession) {
  const std::string replaced = login(std::string(64, 'a'));
  const std::string a = login(std::string(64, 'a'));
  const std::string b = login(std::string(64, 'b'), "machine-2");
  const std::string path = "/private/report_feature_usage";
  struct Case {
    const char* what;
    Headers headers;
    std::string body;
    int code;
    int accepted;
  };
  auto items = [](int count) { return json{{"items", {usage("cpu", count)}}}.dump(); };
  const Case cases[] = {
      {"first installation", session_headers(a), items(1), 20000, 1},
      {"second installation", session_headers(b, "machine-2"), items(10), 20000, 1},
      {"first installation again", session_headers(a), items(100), 20000, 1},
      {"a replaced session", session_headers(replaced), items(1000), 40901, -1},
      {"an unknown session", session_headers(std::string(64, '0')), items(1000), 40902, -1},
      {"a session of another machine", session_headers(b), items(1000), 40902, -1},
      {"items that are no list", session_headers(b, "machine-2"), R"({"items": "no"})", 40000, -1},
      // The session is refused first, as when it is read on its own.
      {"a body that is no JSON, unknown session", session_headers(std::string(64, '1')), "{", 40902,
       -1},
      {"a body that is no JSON", session_headers(a), "{", 40000, -1},
  };
  std::promise<void> release;
  std::thread holder = hold_a_write(release);
  std::vector<std::future<testing::HttpReply>> sent;
  for (const Case& c : cases)
    sent.push_back(std::async(std::launch::async, [this, &c, &path] {
      return testing::http("POST", url(path), c.headers, c.body);
    }));
  // Time for every report to queue its write behind the held one.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  release.set_value();
  holder.join();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const json reply = sent[i].get().json();
    EXPECT_EQ(reply["code"], c.code) << c.what << ": " << reply.dump();
    if (c.accepted >= 0) {
      EXPECT_EQ(reply["data"]["accepted"], c.accepted) << c.what;
    }
  }
  EXPECT_EQ(stored("SELECT COUNT(*) FROM usage_reports"), 2);
  EXPECT_EQ(stored("SELECT u.count FROM usage_reports u JOIN installations i ON i.id = "
                   "u.installation_id WHERE i.machine_id = 'machine-1'"),
            101);
  EXPECT_EQ(stored("SELECT u.count FROM usage_reports u JOIN installations i ON i.id = "
                   "u.installation_id WHERE i.machine_id = 'machine-2'"),
            10);
}

TEST_P(Reports, CountsBeyondTheSignedRangeAreHeldAtTheLargestValue) {
  std::string token = login();
  auto send_raw = [&](const std::string& count) {
    const std::string body =
        R"({"items": [{"category": "mode", "count": )" + count +
        R"(, "date": "2026-12-01", "fail_count": 0, "feature": "cpu", "platform": "", "success_count": 1}]})";
    return testing::http("POST", url("/private/report_feature_usage"), session_headers(token),
                         body);
  };
  struct Case {
    const char* count;
    int accepted;
  } cases[] = {
      {"18446744073709551615", 1},  // 2^64 - 1: clamped
      {"5", 1},                     // added to the largest value: stays there
      {"9223372036854775807", 1},
      {"18446744073709551616", 0},  // 2^64 is no integer to the JSON reader: refused
      {"1.5", 0},
  };
  for (const auto& c : cases) {
    auto r = send_raw(c.count);
    ASSERT_EQ(r.status, 200) << c.count << ": " << r.body;
    EXPECT_EQ(r.json()["code"], 20000) << c.count;
    EXPECT_EQ(r.json()["data"]["accepted"], c.accepted) << c.count;
    // Read as an integer: a count that turned into a float fails here.
    EXPECT_EQ(stored("SELECT count FROM usage_reports"), INT64_C(9223372036854775807)) << c.count;
  }
  EXPECT_EQ(stored("SELECT success_count FROM usage_reports"), 3);
  // Two of the largest counts in one report, added to each other before the stored one.
  auto r = send_raw(R"(9223372036854775807, "date": "2026-12-01", "fail_count": 0, "feature": )"
                    R"("cpu", "platform": "", "success_count": 1}, {"category": "mode", "count": )"
                    "9223372036854775807");
  EXPECT_EQ(r.json()["data"]["accepted"], 2) << r.body;
  EXPECT_EQ(stored("SELECT count FROM usage_reports"), INT64_C(9223372036854775807));
  EXPECT_EQ(stored("SELECT success_count FROM usage_reports"), 5);
}

// Deadlocks PostgreSQL detected in the test's database. The server counts them when its
// backends go idle (at most a second later), so a count of none is waited for a little.
std::int64_t deadlocks(Store& db) {
  if (db.engine() != Engine::postgresql) return 0;
  std::int64_t seen = 0;
  for (int i = 0; i < 15 && seen == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    seen = db.read_one("SELECT deadlocks FROM pg_stat_database WHERE datname = current_database()")
               .integer(0, 0);
  }
  return seen;
}

TEST_P(Reports, ReportsNamingTheSameCountersInAnyOrderAllCommitWithoutDeadlocks) {
  // Two processes on one database, as behind a load balancer, and one installation whose
  // reports name the same counters, each in an order of its own.
  kestrune::testing::ServiceProcess other(db_place);
  const std::string token = login();
  constexpr int kThreads = 8, kReports = 12, kKeys = 12;
  std::vector<std::vector<std::string>> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      const std::string base = t % 2 ? other.url() : config.public_url;
      for (int r = 0; r < kReports; ++r) {
        json items = json::array();
        for (int k = 0; k < kKeys; ++k) items.push_back(usage("feature-" + std::to_string(k), 1));
        std::shuffle(items.begin(), items.end(), random);
        auto reply = testing::http("POST", base + "/private/report_feature_usage",
                                   session_headers(token), json{{"items", items}}.dump());
        json j = json::parse(reply.body, nullptr, false);
        if (reply.status != 200 || !j.is_object() || j["code"] != 20000 ||
            j["data"]["accepted"] != kKeys)
          failures[t].push_back(std::to_string(reply.status) + " " + reply.body);
      }
    });
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t)
    EXPECT_TRUE(failures[t].empty()) << "thread " << t << ": " << failures[t].front();
  EXPECT_EQ(stored("SELECT COUNT(*) FROM usage_reports"), kKeys);
  EXPECT_EQ(stored("SELECT MIN(count) FROM usage_reports"), kThreads * kReports);
  EXPECT_EQ(stored("SELECT MAX(count) FROM usage_reports"), kThreads * kReports);
  EXPECT_EQ(deadlocks(*db), 0);
}

// A report's session is checked in the same round trip as its counts are written: while
// another process signs the installation in again and again, each report is either accepted
// and counted, or refused (replaced, or signed out once its slot was taken) and not counted.
TEST_P(Reports, AReportIsCountedExactlyWhenAcceptedWhileAnotherProcessReplacesItsSession) {
  kestrune::testing::ServiceProcess other(db_place);
  std::mutex current_mutex;
  std::string current = login();
  std::atomic<bool> signing_in{true};
  std::thread logins([&] {
    Headers h = client_headers();
    h.emplace_back("x-installation-token", std::string(64, 'a'));
    for (int i = 0; i < 30; ++i) {
      const json j = testing::http("POST", other.url() + "/private/login", h, "{}").json();
      // Not ASSERT: returning from here would leave the reporters waiting for the logins' end.
      EXPECT_EQ(j["code"], 20000) << j.dump();
      if (j["code"] != 20000) break;
      std::lock_guard lock(current_mutex);
      current = j["data"]["machine_session"].get<std::string>();
    }
    signing_in = false;
  });
  constexpr int kReporters = 6;
  std::atomic<int> accepted{0}, refused{0};
  std::mutex others_mutex;
  std::vector<std::string> others;
  std::vector<std::thread> reporters;
  for (int t = 0; t < kReporters; ++t)
    reporters.emplace_back([&] {
      const std::string body = json{{"items", {usage("cpu", 1)}}}.dump();
      for (int sent = 0; signing_in || sent < 20; ++sent) {
        std::string token;
        {
          std::lock_guard lock(current_mutex);
          token = current;
        }
        const json j = testing::http("POST", url("/private/report_feature_usage"),
                                     session_headers(token), body)
                           .json();
        if (j["code"] == 20000 && j["data"]["accepted"] == 1) {
          ++accepted;
        } else if (j["code"] == 40901 || j["code"] == 40902) {
          ++refused;
        } else {
          std::lock_guard lock(others_mutex);
          others.push_back(j.dump());
        }
      }
    });
  logins.join();
  for (auto& t : reporters) t.join();
  EXPECT_TRUE(others.empty()) << others.front();
  EXPECT_GT(accepted, 0);
  EXPECT_EQ(stored("SELECT CAST(COALESCE(SUM(count), 0) AS BIGINT) FROM usage_reports"),
            accepted.load())
      << refused << " refused";
}

TEST_P(Reports, AcknowledgedReportsOutliveAKilledService) {
  const std::string place = new_database();
  kestrune::testing::ServiceProcess service(place);
  Headers h = client_headers();
  h.emplace_back("x-installation-token", std::string(64, 'c'));
  const json signed_in = testing::http("POST", service.url() + "/private/login", h, "{}").json();
  ASSERT_EQ(signed_in["code"], kOk) << signed_in;
  const std::string token = signed_in["data"]["machine_session"];
  // Reports sent at once commit in shared groups; the service is killed while they come in.
  constexpr int kThreads = 8, kEach = 200;
  std::atomic<int> acknowledged{0};
  std::atomic<bool> killed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach && !killed; ++i) {
        auto r =
            testing::http("POST", service.url() + "/private/report_feature_usage",
                          session_headers(token), json{{"items", {usage("cpu", 1)}}}.dump(), true);
        json j = json::parse(r.body, nullptr, false);
        if (r.status == 200 && j.is_object() && j["code"] == 20000) ++acknowledged;
      }
    });
  for (int waited = 0; acknowledged < 100 && waited < 20'000; ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  service.kill_now();
  killed = true;
  for (auto& t : threads) t.join();
  ASSERT_GE(acknowledged, 100);
  auto reopened = open_store(place);
  // Every answered report is there; some more may have committed without their answer.
  const std::int64_t count = reopened->read_one("SELECT count FROM usage_reports").integer(0, 0);
  EXPECT_GE(count, acknowledged.load());
  EXPECT_LE(count, acknowledged.load() + kThreads);
}

// One worker and almost no queue: requests waiting for their commit must hold neither.
class ReportsOnOneWorker : public Reports {
 protected:
  static constexpr int kWave = 8;  // requests sent at once
  ReportsOnOneWorker() {
    server_options.workers = 1;
    server_options.max_queued = kWave;
  }
};

TEST_P(ReportsOnOneWorker, AnotherInstallationIsAnsweredWhileOneInstallationsReportsWait) {
  const std::string flooding = login(std::string(64, 'a'), "machine-1");
  const std::string other = login(std::string(64, 'b'), "machine-2");
  // A write that holds the row every report below adds to, until released.
  std::promise<void> release;
  std::thread holder = hold_a_write(release, [](Tx& tx) {
    tx.run(
        "INSERT INTO usage_reports (installation_id, date, category, feature, platform, count, "
        "success_count, fail_count, updated_ms) SELECT id, '2026-12-01', 'mode', 'cpu', '', 0, "
        "0, 0, 0 FROM installations WHERE machine_id = 'machine-1'");
  });
  // Three times as many waiting reports of one installation as the service has workers and
  // queue, sent in waves that each fit.
  const int kReports = 3 * kWave;
  std::vector<std::future<int>> reports;
  for (int i = 0; i < kReports; ++i) {
    reports.push_back(std::async(std::launch::async, [&] {
      return send("/private/report_feature_usage", json::array({usage("cpu", 1)}), flooding)["code"]
          .get<int>();
    }));
    if (i % kWave == kWave - 1) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  auto summary = std::async(std::launch::async, [&] {
    return get("/private/support/summary", session_headers(other, "machine-2"))
        .json()["code"]
        .get<int>();
  });
  const bool answered = summary.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release.set_value();
  holder.join();
  EXPECT_TRUE(answered) << "the other installation's read waited for the reports' writes";
  EXPECT_EQ(summary.get(), kOk);
  for (auto& r : reports) EXPECT_EQ(r.get(), kOk);
  EXPECT_EQ(stored("SELECT count FROM usage_reports"), kReports);
}

KESTRUNE_ON_BOTH_ENGINES(Reports);
KESTRUNE_ON_BOTH_ENGINES(ReportsOnOneWorker);

}  // namespace
}  // namespace kestrune::service
