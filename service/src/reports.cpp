// Usage and failure reports: counters the application sends in batches. Items are taken in
// order up to the first one that is not well formed (at most kMaxItems), and `accepted`
// says how many, so the client removes exactly those from its pending counters.
#include <algorithm>
#include <map>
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

// A stored count plus a reported one, held at the largest 64-bit value instead of
// overflowing (which one engine turns into a float and the other into an error).
std::int64_t plus(std::int64_t a, std::int64_t b) {
  return a > INT64_MAX - b ? INT64_MAX : a + b;
}
std::string saturated_sum(const char* table, const char* column) {
  const std::string stored = std::string(table) + "." + column;
  const std::string added = std::string("excluded.") + column;
  return std::string(column) + " = CASE WHEN " + stored + " > 9223372036854775807 - " + added +
         " THEN 9223372036854775807 ELSE " + stored + " + " + added + " END";
}

// A usage counter row and what a report adds to it.
struct UsageItem {
  std::int64_t installation = 0;
  std::string date, category, feature, platform;
  std::int64_t count, success_count, fail_count, updated_ms = 0;

  using Key = std::tuple<std::int64_t, std::string, std::string, std::string>;
  Key key() const { return {installation, date, category, feature}; }
  // A later report to the same row: its counts add up, its time is the row's.
  void add(const UsageItem& later) {
    count = plus(count, later.count);
    success_count = plus(success_count, later.success_count);
    fail_count = plus(fail_count, later.fail_count);
    updated_ms = later.updated_ms;
  }
  static constexpr std::size_t kColumns = 9;
  static std::string insert() {
    return "INSERT INTO usage_reports (installation_id, date, category, feature, platform, count, "
           "success_count, fail_count, updated_ms) VALUES ";
  }
  static std::string on_conflict() {
    return " ON CONFLICT (installation_id, date, category, feature) DO UPDATE SET " +
           saturated_sum("usage_reports", "count") + ", " +
           saturated_sum("usage_reports", "success_count") + ", " +
           saturated_sum("usage_reports", "fail_count") + ", updated_ms = excluded.updated_ms";
  }
  void values(std::vector<Param>& out) const {
    out.insert(out.end(), {installation, date, category, feature, platform, count, success_count,
                           fail_count, updated_ms});
  }
};

// A failure counter row: its sample is the latest report's.
struct FailureItem {
  std::int64_t installation = 0;
  std::string date, script, error_kind, fingerprint, platform, sample;
  std::int64_t count, retry_count, updated_ms = 0;

  using Key = std::tuple<std::int64_t, std::string, std::string, std::string, std::string>;
  Key key() const { return {installation, date, script, error_kind, fingerprint}; }
  void add(const FailureItem& later) {
    count = plus(count, later.count);
    retry_count = plus(retry_count, later.retry_count);
    sample = later.sample;
    updated_ms = later.updated_ms;
  }
  static constexpr std::size_t kColumns = 10;
  static std::string insert() {
    return "INSERT INTO failure_reports (installation_id, date, script, error_kind, fingerprint, "
           "platform, sample, count, retry_count, updated_ms) VALUES ";
  }
  static std::string on_conflict() {
    return " ON CONFLICT (installation_id, date, script, error_kind, fingerprint) DO UPDATE SET " +
           saturated_sum("failure_reports", "count") + ", " +
           saturated_sum("failure_reports", "retry_count") +
           ", sample = excluded.sample, updated_ms = excluded.updated_ms";
  }
  void values(std::vector<Param>& out) const {
    out.insert(out.end(), {installation, date, script, error_kind, fingerprint, platform, sample,
                           count, retry_count, updated_ms});
  }
};

std::optional<UsageItem> usage_item(const json& i) {
  if (!usage_item_ok(i)) return std::nullopt;
  return UsageItem{0,
                   i["date"],
                   i["category"],
                   i["feature"],
                   i["platform"],
                   n(i, "count"),
                   n(i, "success_count"),
                   n(i, "fail_count")};
}

std::optional<FailureItem> failure_item(const json& i) {
  if (!failure_item_ok(i)) return std::nullopt;
  return FailureItem{0,
                     i["date"],
                     i["script"],
                     i["error_kind"],
                     i["fingerprint"],
                     i["platform"],
                     i["sample"],
                     n(i, "count"),
                     n(i, "retry_count")};
}

// What the reports of one group of writes add to a table, a row for each key: written once,
// after the last report of the group, in statements of many rows each. One row per key is
// also what a statement of many rows needs, and the rows go in key order, so that groups
// committing at once lock them in the same order (no deadlock on PostgreSQL).
template <class Item>
class Additions {
 public:
  void add(Item item) {
    auto [at, fresh] = rows_.try_emplace(item.key(), std::move(item));
    if (!fresh) at->second.add(item);
  }

  void finish(Tx& tx) {
    std::vector<Param> params;
    auto row = rows_.begin();
    for (std::size_t left = rows_.size(); left > 0;) {
      const std::size_t n = std::min(kManyPerStatement, left);
      params.clear();
      for (std::size_t i = 0; i < n; ++i, ++row) row->second.values(params);
      tx.run_with(statement_for(n,
                                [](std::size_t rows) {
                                  const std::string one = "(" + repeated("?", Item::kColumns) + ")";
                                  return Item::insert() + repeated(one, rows) + Item::on_conflict();
                                }),
                  params);
      left -= n;
    }
    rows_.clear();
  }

 private:
  std::map<typename Item::Key, Item> rows_;
};

// A report as it waits in a group of writes: the session it came with, checked in the group.
template <class Item>
struct Report {
  SessionAsked asked;
  std::optional<Response> refusal;  // of its body, sent when the session is good
  std::vector<Item> items;
};

// What the group found of a report. Its reply is made from it once the group has committed,
// so that the committing thread, which the next group waits for, only decides.
struct Verdict {
  std::optional<Response> refused;
  std::size_t accepted = 0;
  Response reply() {
    if (refused) return std::move(*refused);
    // The replies of reports differ only in their count: each is made once.
    static const std::vector<Response> replies = [] {
      std::vector<Response> all;
      for (std::size_t n = 0; n <= kMaxItems; ++n) all.push_back(ok({{"accepted", n}}));
      return all;
    }();
    return replies.at(accepted);
  }
};

// The reports of one group of writes. Their sessions are read in the group's transaction,
// many in one statement, instead of one read each before it; each report's verdict is taken
// from what was found, and the counters of those let in are added up and written.
template <class Item>
class Reports : public Tx::Gathered {
 public:
  // Both stay until the group has committed: the report with the write, the verdict with its
  // reply.
  void add(const Report<Item>& report, Verdict& verdict) {
    reports_.push_back({&report, &verdict});
  }

  void finish(Tx& tx) override {
    std::map<std::string_view, Rows> found;
    for (const auto& r : reports_) found.try_emplace(r.report->asked.token_hash);
    std::vector<Param> params;
    auto next = found.begin();
    for (std::size_t left = found.size(); left > 0;) {
      const std::size_t n = std::min(kManyPerStatement, left);
      params.clear();
      for (std::size_t i = 0; i < n; ++i, ++next) params.emplace_back(next->first);
      // Each row led by its token hash.
      const std::string& lookup = statement_for(n, [](std::size_t sessions) {
        return std::string("SELECT s.token_hash, ") + kSessionColumns + " FROM " + kSessionTables +
               " WHERE s.token_hash IN (" + repeated("?", sessions) + ")";
      });
      Rows rows = tx.query_with(lookup, params);
      for (auto& row : rows.rows_) {
        auto at = found.find(std::get<std::string>(row.front()));
        if (at == found.end()) throw DbError("a session nobody asked for");
        row.erase(row.begin());
        at->second.rows_.push_back(std::move(row));
      }
      left -= n;
    }
    Additions<Item> additions;
    const std::int64_t now = now_ms();
    for (auto& [report, verdict] : reports_) {
      const Rows& session = found[report->asked.token_hash];
      verdict->refused = session_refused(report->asked, session);
      if (!verdict->refused && report->refusal) verdict->refused = report->refusal;
      if (verdict->refused) continue;
      const std::int64_t installation = session.integer(0, 1);
      for (Item item : report->items) {
        item.installation = installation;
        item.updated_ms = now;
        additions.add(std::move(item));
      }
      verdict->accepted = report->items.size();
    }
    additions.finish(tx);
    reports_.clear();
  }

 private:
  struct Entry {
    const Report<Item>* report;
    Verdict* verdict;
  };
  std::vector<Entry> reports_;
};

template <class Item>
Outcome take(Context& ctx, const Request& r, std::optional<Item> (*parse)(const json&)) {
  auto asked = session_asked(r);
  if (auto* refused = std::get_if<Response>(&asked)) return *refused;
  Report<Item> report{std::move(std::get<SessionAsked>(asked)), std::nullopt, {}};
  // Read here, on the network thread; a refusal of the body still waits for the session, which
  // is refused first.
  auto body = json_body(r);
  if (auto* refused = std::get_if<Response>(&body)) {
    report.refusal = std::move(*refused);
  } else {
    const json& in = std::get<json>(body);
    auto items = in.find("items");
    if (items == in.end() || !items->is_array()) {
      report.refusal = reply(kBadRequest, "items must be an array");
    } else {
      for (const json& item : *items) {
        if (report.items.size() == kMaxItems) break;
        auto parsed = parse(item);
        if (!parsed) break;
        report.items.push_back(std::move(*parsed));
      }
    }
  }
  Store& db = ctx.db;
  return Later{[&db, report = std::move(report)](Finish finish) mutable {
    auto verdict = std::make_shared<Verdict>();
    // The work may run more than once: each time it decides the verdict anew.
    db.submit(
        [report = std::move(report), verdict](Tx& tx) {
          *verdict = Verdict{};
          tx.gathered<Reports<Item>>().add(report, *verdict);
        },
        [verdict, finish = std::move(finish)](const std::exception_ptr& error) {
          if (error) return finish(error, Response{});
          finish(nullptr, verdict->reply());
        });
  }};
}

Outcome usage(Context& ctx, const Request& r) {
  return take(ctx, r, usage_item);
}

Outcome failures(Context& ctx, const Request& r) {
  return take(ctx, r, failure_item);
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
                 [&ctx](const Request& r) { return usage(ctx, r); },
                 {.body_limit = 1024 * 1024, .runs_inline = true});
  ctx.router.add("POST", "/private/report_task_failure",
                 [&ctx](const Request& r) { return failures(ctx, r); },
                 {.body_limit = 1024 * 1024, .runs_inline = true});
}

}  // namespace kestrune::service
