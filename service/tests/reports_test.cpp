#include "service_fixture.hpp"

namespace kestrune::service {
namespace {
using nlohmann::json;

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
    EXPECT_EQ(post(path, {{"items", json::array({usage("a", 1)})}}).json()["code"],
              40902)
        << path;
    EXPECT_EQ(post(path, {{"items", "no"}}, session_headers(token)).json()["code"], 40000)
        << path;
    EXPECT_EQ(post(path, json::object(), session_headers(token)).json()["code"], 40000)
        << path;
  }
  EXPECT_EQ(stored("SELECT COUNT(*) FROM usage_reports"), 0);
}

TEST_P(Reports, CountsBeyondTheSignedRangeAreHeldAtTheLargestValue) {
  std::string token = login();
  auto send_raw = [&](const std::string& count) {
    const std::string body = R"({"items": [{"category": "mode", "count": )" + count +
                             R"(, "date": "2026-12-01", "fail_count": 0, "feature": "cpu", "platform": "", "success_count": 1}]})";
    return testing::http("POST", url("/private/report_feature_usage"), session_headers(token), body);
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
}

KESTRUNE_ON_BOTH_ENGINES(Reports);

}  // namespace
}  // namespace kestrune::service
