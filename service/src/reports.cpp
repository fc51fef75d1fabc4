// Usage and failure reports: counters the application sends in batches. Items are taken in
// order up to the first one that is not well formed (at most kMaxItems), and `accepted`
// says how many, so the client removes exactly those from its pending counters.
#include "app.hpp"

namespace kestrune::service {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxItems = 200;

bool text(const json& item, const char* key, std::size_t max) {
  auto it = item.find(key);
  return it != item.end() && it->is_string() && it->get_ref<const std::string&>().size() <= max;
}

bool count(const json& item, const char* key) {
  auto it = item.find(key);
  return it != item.end() && it->is_number_integer() &&
         (it->is_number_unsigned() || it->get<std::int64_t>() >= 0);
}

bool usage_item_ok(const json& i) {
  return i.is_object() && text(i, "date", 10) && text(i, "category", 200) &&
         text(i, "feature", 200) && text(i, "platform", 64) && count(i, "count") &&
         count(i, "success_count") && count(i, "fail_count");
}

bool failure_item_ok(const json& i) {
  return i.is_object() && text(i, "date", 10) && text(i, "script", 200) &&
         text(i, "error_kind", 64) && text(i, "fingerprint", 400) && text(i, "sample", 2000) &&
         text(i, "platform", 64) && count(i, "count") && count(i, "retry_count");
}

std::int64_t n(const json& i, const char* key) {
  const json& v = i.at(key);
  // Counts beyond the signed range are clamped rather than wrapped.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return INT64_MAX;
  return v.get<std::int64_t>();
}

template <class Valid, class Store>
Response take(Context& ctx, const Request& r, Valid valid, Store store) {
  auto checked = authorize(ctx, r);
  if (auto* refused = std::get_if<Response>(&checked)) return *refused;
  const Authorized& in = std::get<Authorized>(checked);
  auto items = in.body.find("items");
  if (items == in.body.end() || !items->is_array()) return reply(kBadRequest, "items must be an array");
  const std::int64_t installation = in.caller.installation_id;
  return ctx.db.transaction([&](Db& db) {
    std::size_t accepted = 0;
    for (const json& item : *items) {
      if (accepted == kMaxItems || !valid(item)) break;
      store(db, installation, item);
      ++accepted;
    }
    return ok({{"accepted", accepted}});
  });
}

Response usage(Context& ctx, const Request& r) {
  return take(ctx, r, usage_item_ok, [](Db& db, std::int64_t installation, const json& i) {
    db.prepare(
          "INSERT INTO usage_reports (installation_id, date, category, feature, platform, count, "
          "success_count, "
          "fail_count, updated_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
          "ON CONFLICT (installation_id, date, category, feature) DO UPDATE SET count = count + "
          "excluded.count, "
          "success_count = success_count + excluded.success_count, fail_count = fail_count + "
          "excluded.fail_count, "
          "updated_ms = excluded.updated_ms")
        .bind(1, installation)
        .bind(2, i["date"].get<std::string>())
        .bind(3, i["category"].get<std::string>())
        .bind(4, i["feature"].get<std::string>())
        .bind(5, i["platform"].get<std::string>())
        .bind(6, n(i, "count"))
        .bind(7, n(i, "success_count"))
        .bind(8, n(i, "fail_count"))
        .bind(9, now_ms())
        .run();
  });
}

Response failures(Context& ctx, const Request& r) {
  return take(ctx, r, failure_item_ok, [](Db& db, std::int64_t installation, const json& i) {
    db.prepare(
          "INSERT INTO failure_reports (installation_id, date, script, error_kind, fingerprint, "
          "platform, sample, "
          "count, retry_count, updated_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
          "ON CONFLICT (installation_id, date, script, error_kind, fingerprint) DO UPDATE SET "
          "count = count + excluded.count, retry_count = retry_count + excluded.retry_count, "
          "sample = excluded.sample, updated_ms = excluded.updated_ms")
        .bind(1, installation)
        .bind(2, i["date"].get<std::string>())
        .bind(3, i["script"].get<std::string>())
        .bind(4, i["error_kind"].get<std::string>())
        .bind(5, i["fingerprint"].get<std::string>())
        .bind(6, i["platform"].get<std::string>())
        .bind(7, i["sample"].get<std::string>())
        .bind(8, n(i, "count"))
        .bind(9, n(i, "retry_count"))
        .bind(10, now_ms())
        .run();
  });
}

}  // namespace

void install_reports(Context& ctx) {
  ctx.db.exec(R"(
    CREATE TABLE IF NOT EXISTS usage_reports (
      installation_id INTEGER NOT NULL REFERENCES installations(id),
      date TEXT NOT NULL,
      category TEXT NOT NULL,
      feature TEXT NOT NULL,
      platform TEXT NOT NULL,
      count INTEGER NOT NULL,
      success_count INTEGER NOT NULL,
      fail_count INTEGER NOT NULL,
      updated_ms INTEGER NOT NULL,
      PRIMARY KEY (installation_id, date, category, feature));
    CREATE TABLE IF NOT EXISTS failure_reports (
      installation_id INTEGER NOT NULL REFERENCES installations(id),
      date TEXT NOT NULL,
      script TEXT NOT NULL,
      error_kind TEXT NOT NULL,
      fingerprint TEXT NOT NULL,
      platform TEXT NOT NULL,
      sample TEXT NOT NULL,
      count INTEGER NOT NULL,
      retry_count INTEGER NOT NULL,
      updated_ms INTEGER NOT NULL,
      PRIMARY KEY (installation_id, date, script, error_kind, fingerprint));
  )");
  ctx.router.add("POST", "/private/report_feature_usage",
                 [&ctx](const Request& r) { return usage(ctx, r); }, {.body_limit = 1024 * 1024});
  ctx.router.add("POST", "/private/report_task_failure",
                 [&ctx](const Request& r) { return failures(ctx, r); }, {.body_limit = 1024 * 1024});
}

}  // namespace kestrune::service
