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
  std::int64_t stored(const char* sql) {
    return db->transaction([&](Db& d) {
      Stmt s = d.prepare(sql);
      return s.step() ? s.integer(0) : -1;
    });
  }
};

TEST_F(Reports, AcceptedRowsAreStoredAndAddUpByKey) {
  std::string token = login();
  json r = send("/private/report_feature_usage", {usage("cpu", 2), usage("gpu", 1)}, token);
  EXPECT_EQ(r["code"], kOk);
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

TEST_F(Reports, TakesItemsUpToTheFirstMalformedOneAndAtMost200) {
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
    EXPECT_EQ(r["code"], kOk) << c.name;
    EXPECT_EQ(r["data"]["accepted"], c.accepted) << c.name;
  }
  EXPECT_EQ(stored("SELECT COUNT(*) FROM usage_reports"), 3);

  json many = json::array();
  for (int i = 0; i < 250; ++i) many.push_back(failure("fp" + std::to_string(i), 1));
  EXPECT_EQ(send("/private/report_task_failure", many, token)["data"]["accepted"], 200);
  EXPECT_EQ(stored("SELECT COUNT(*) FROM failure_reports"), 200);
}

TEST_F(Reports, RefusedWithoutSessionOrItems) {
  std::string token = login();
  for (const char* path : {"/private/report_feature_usage", "/private/report_task_failure"}) {
    EXPECT_EQ(post(path, {{"items", json::array({usage("a", 1)})}}).json()["code"],
              kSessionRejected)
        << path;
    EXPECT_EQ(post(path, {{"items", "no"}}, session_headers(token)).json()["code"], kBadRequest)
        << path;
    EXPECT_EQ(post(path, json::object(), session_headers(token)).json()["code"], kBadRequest)
        << path;
  }
  EXPECT_EQ(stored("SELECT COUNT(*) FROM usage_reports"), 0);
}

}  // namespace
}  // namespace kestrune::service
