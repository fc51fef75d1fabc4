// Usage and failure reports: counters the application sends in batches. Items are taken in
// order up to the first one that is not well formed (at most kMaxItems), and `accepted`
// says how many, so the client removes exactly those from its pending counters.
#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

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
  // Counts beyond the signed range (up to 2^64 - 1, the largest integer a JSON reader holds)
  // are clamped rather than wrapped.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return INT64_MAX;
  return v.get<std::int64_t>();
}

struct UsageItem {
  std::string date, category, feature, platform;
  std::int64_t count, success_count, fail_count;
  // The row it adds to.
  auto key() const { return std::tie(date, category, feature); }
};

struct FailureItem {
  std::string date, script, error_kind, fingerprint, platform, sample;
  std::int64_t count, retry_count;
  auto key() const { return std::tie(date, script, error_kind, fingerprint); }
};

std::optional<UsageItem> usage_item(const json& i) {
  if (!usage_item_ok(i)) return std::nullopt;
  return UsageItem{i["date"],     i["category"],         i["feature"],      i["platform"],
                   n(i, "count"), n(i, "success_count"), n(i, "fail_count")};
}

std::optional<FailureItem> failure_item(const json& i) {
  if (!failure_item_ok(i)) return std::nullopt;
  return FailureItem{i["date"],     i["script"], i["error_kind"], i["fingerprint"],
                     i["platform"], i["sample"], n(i, "count"),   n(i, "retry_count")};
}

template <class Item, class Save>
Outcome take(Context& ctx, const Request& r, std::optional<Item> (*parse)(const json&), Save save) {
  return with_session(ctx, r, [&ctx, parse, save](Authorized in, Rows) -> Outcome {
    auto items = in.body.find("items");
    if (items == in.body.end() || !items->is_array())
      return reply(kBadRequest, "items must be an array");
    const std::int64_t installation = in.caller.installation_id;
    // Only the items go on to the write, which runs once this has returned.
    std::vector<Item> taken;
    for (const json& item : *items) {
      if (taken.size() == kMaxItems) break;
      auto parsed = parse(item);
      if (!parsed) break;
      taken.push_back(std::move(*parsed));
    }
    // Rows locked in key order: two reports naming the same counters in another order would
    // otherwise each hold a row the other waits for (a deadlock on PostgreSQL).
    std::stable_sort(taken.begin(), taken.end(),
                     [](const Item& a, const Item& b) { return a.key() < b.key(); });
    Response accepted = ok({{"accepted", taken.size()}});
    return commit_then(
        ctx.db,
        [taken = std::move(taken), installation, save](Tx& tx) {
          for (const Item& item : taken) save(tx, installation, item);
        },
        std::move(accepted));
  });
}

// A stored count plus a reported one, held at the largest 64-bit value instead of
// overflowing (which one engine turns into a float and the other into an error).
std::string saturated_sum(const char* table, const char* column) {
  const std::string stored = std::string(table) + "." + column;
  const std::string added = std::string("excluded.") + column;
  return std::string(column) + " = CASE WHEN " + stored + " > 9223372036854775807 - " + added +
         " THEN 9223372036854775807 ELSE " + stored + " + " + added + " END";
}

Outcome usage(Context& ctx, const Request& r) {
  static const std::string sql =
      "INSERT INTO usage_reports (installation_id, date, category, feature, platform, count, "
      "success_count, "
      "fail_count, updated_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (installation_id, date, category, feature) DO UPDATE SET " +
      saturated_sum("usage_reports", "count") + ", " +
      saturated_sum("usage_reports", "success_count") + ", " +
      saturated_sum("usage_reports", "fail_count") + ", updated_ms = excluded.updated_ms";
  return take(ctx, r, usage_item, [](Tx& tx, std::int64_t installation, const UsageItem& i) {
    tx.run(sql, {installation, i.date, i.category, i.feature, i.platform, i.count, i.success_count,
                 i.fail_count, now_ms()});
  });
}

Outcome failures(Context& ctx, const Request& r) {
  static const std::string sql =
      "INSERT INTO failure_reports (installation_id, date, script, error_kind, fingerprint, "
      "platform, sample, "
      "count, retry_count, updated_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (installation_id, date, script, error_kind, fingerprint) DO UPDATE SET " +
      saturated_sum("failure_reports", "count") + ", " +
      saturated_sum("failure_reports", "retry_count") +
      ", sample = excluded.sample, updated_ms = excluded.updated_ms";
  return take(ctx, r, failure_item, [](Tx& tx, std::int64_t installation, const FailureItem& i) {
    tx.run(sql, {installation, i.date, i.script, i.error_kind, i.fingerprint, i.platform, i.sample,
                 i.count, i.retry_count, now_ms()});
  });
}

}  // namespace

void install_reports(Context& ctx) {
  ctx.db.create_schema(R"(
    CREATE TABLE IF NOT EXISTS usage_reports (
      installation_id BIGINT NOT NULL REFERENCES installations(id),
      date TEXT NOT NULL,
      category TEXT NOT NULL,
      feature TEXT NOT NULL,
      platform TEXT NOT NULL,
      count BIGINT NOT NULL,
      success_count BIGINT NOT NULL,
      fail_count BIGINT NOT NULL,
      updated_ms BIGINT NOT NULL,
      PRIMARY KEY (installation_id, date, category, feature));
    CREATE TABLE IF NOT EXISTS failure_reports (
      installation_id BIGINT NOT NULL REFERENCES installations(id),
      date TEXT NOT NULL,
      script TEXT NOT NULL,
      error_kind TEXT NOT NULL,
      fingerprint TEXT NOT NULL,
      platform TEXT NOT NULL,
      sample TEXT NOT NULL,
      count BIGINT NOT NULL,
      retry_count BIGINT NOT NULL,
      updated_ms BIGINT NOT NULL,
      PRIMARY KEY (installation_id, date, script, error_kind, fingerprint));
  )");
  ctx.router.add("POST", "/private/report_feature_usage",
                 [&ctx](const Request& r) { return usage(ctx, r); }, {.body_limit = 1024 * 1024});
  ctx.router.add("POST", "/private/report_task_failure",
                 [&ctx](const Request& r) { return failures(ctx, r); },
                 {.body_limit = 1024 * 1024, .runs_inline = true});
}

}  // namespace kestrune::service
