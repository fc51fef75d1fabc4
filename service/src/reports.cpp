// Usage and failure reports: counters the application sends in batches. Items are taken in
// order up to the first one that is not well formed (at most kMaxItems), and `accepted`
// says how many, so the client removes exactly those from its pending counters.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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

// A usage counter and what a report adds to it.
struct UsageItem {
  std::string date, category, feature, platform;
  std::int64_t count, success_count, fail_count;

  // Views of the item's own texts: the item outlives the key.
  using Key = std::tuple<std::string_view, std::string_view, std::string_view>;
  Key key() const { return {date, category, feature}; }
  // A later report to the same row: its counts add up.
  void add(const UsageItem& later) {
    count = plus(count, later.count);
    success_count = plus(success_count, later.success_count);
    fail_count = plus(fail_count, later.fail_count);
  }
  // Its values in a row of the VALUES the counters are written from, after the session's two
  // (v.column1 and v.column2): the row's columns from v.column3 on.
  static constexpr const char* kValues =
      "CAST(? AS TEXT), CAST(? AS TEXT), CAST(? AS TEXT), CAST(? AS TEXT), CAST(? AS BIGINT), "
      "CAST(? AS BIGINT), CAST(? AS BIGINT)";
  // Up to FROM: the installation is the session's, and the time the one parameter.
  static std::string insert() {
    return "INSERT INTO usage_reports (installation_id, date, category, feature, platform, count, "
           "success_count, fail_count, updated_ms) SELECT s.installation_id, v.column3, "
           "v.column4, v.column5, v.column6, v.column7, v.column8, v.column9, CAST(? AS BIGINT)";
  }
  // The order of the rows' keys: the session, then the counter's own.
  static std::string key_order() { return "v.column1, v.column2, v.column3, v.column4, v.column5"; }
  static std::string on_conflict() {
    return " ON CONFLICT (installation_id, date, category, feature) DO UPDATE SET " +
           saturated_sum("usage_reports", "count") + ", " +
           saturated_sum("usage_reports", "success_count") + ", " +
           saturated_sum("usage_reports", "fail_count") + ", updated_ms = excluded.updated_ms";
  }
  void values(std::vector<Param>& out) const {
    out.insert(out.end(), {date, category, feature, platform, count, success_count, fail_count});
  }
};

// A failure counter: its sample is the latest report's.
struct FailureItem {
  std::string date, script, error_kind, fingerprint, platform, sample;
  std::int64_t count, retry_count;

  using Key = std::tuple<std::string_view, std::string_view, std::string_view, std::string_view>;
  Key key() const { return {date, script, error_kind, fingerprint}; }
  void add(const FailureItem& later) {
    count = plus(count, later.count);
    retry_count = plus(retry_count, later.retry_count);
    sample = later.sample;
  }
  static constexpr const char* kValues =
      "CAST(? AS TEXT), CAST(? AS TEXT), CAST(? AS TEXT), CAST(? AS TEXT), CAST(? AS TEXT), "
      "CAST(? AS TEXT), CAST(? AS BIGINT), CAST(? AS BIGINT)";
  static std::string insert() {
    return "INSERT INTO failure_reports (installation_id, date, script, error_kind, fingerprint, "
           "platform, sample, count, retry_count, updated_ms) SELECT s.installation_id, "
           "v.column3, v.column4, v.column5, v.column6, v.column7, v.column8, v.column9, "
           "v.column10, CAST(? AS BIGINT)";
  }
  static std::string key_order() {
    return "v.column1, v.column2, v.column3, v.column4, v.column5, v.column6";
  }
  static std::string on_conflict() {
    return " ON CONFLICT (installation_id, date, script, error_kind, fingerprint) DO UPDATE SET " +
           saturated_sum("failure_reports", "count") + ", " +
           saturated_sum("failure_reports", "retry_count") +
           ", sample = excluded.sample, updated_ms = excluded.updated_ms";
  }
  void values(std::vector<Param>& out) const {
    out.insert(out.end(),
               {date, script, error_kind, fingerprint, platform, sample, count, retry_count});
  }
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

// What the reports of one group of writes add to a table, a row for each session and key:
// written once, after the last report of the group, in statements of many rows each. Each
// statement takes the installation from the session and writes only the rows of sessions
// that are good (session_valid), so it waits for no answer: the group's one round trip is its
// commit's. One row per key is also what a statement of many rows needs, and the rows go in
// key order, so that groups committing at once lock them in the same order (no deadlock on
// PostgreSQL).
// The rows' keys are views of the reports' texts, which stay until the rows are written.
template <class Item>
class Additions {
 public:
  void add(const SessionAsked& asked, const Item& item) {
    auto [at, fresh] =
        rows_.try_emplace({asked.token_hash, asked.client.machine_id, item.key()}, item);
    if (!fresh) at->second.add(item);
  }

  void finish(Tx& tx, std::int64_t now) {
    std::vector<Param> params;
    auto row = rows_.begin();
    for (std::size_t left = rows_.size(); left > 0;) {
      const std::size_t n = std::min(kManyPerStatement, left);
      params.clear();
      params.emplace_back(now);
      for (std::size_t i = 0; i < n; ++i, ++row) {
        params.emplace_back(std::get<0>(row->first));
        params.emplace_back(std::get<1>(row->first));
        row->second.values(params);
      }
      params.emplace_back(now);
      tx.run_with(statement_for(n,
                                [](std::size_t rows) {
                                  const std::string one = std::string(
                                                              "(CAST(? AS TEXT), CAST(? AS "
                                                              "TEXT), ") +
                                                          Item::kValues + ")";
                                  return Item::insert() + " FROM (VALUES " + repeated(one, rows) +
                                         ") AS v, sessions s, installations i WHERE s.token_hash "
                                         "= v.column1 AND i.id = s.installation_id AND " +
                                         session_valid("v.column2", "CAST(? AS BIGINT)") +
                                         " ORDER BY " + Item::key_order() + Item::on_conflict();
                                }),
                  params);
      left -= n;
    }
    rows_.clear();
  }

 private:
  std::map<std::tuple<std::string_view, std::string_view, typename Item::Key>, Item> rows_;
};

// A report as it waits in a group of writes: the session it came with, checked in the group.
template <class Item>
struct Report {
  SessionAsked asked;
  std::optional<Response> refusal;  // of its body, sent when the session is good
  std::vector<Item> items;
};

// A report and what its group found of its session: its reply is made from that once the
// group has committed, off the committing thread, which the next group waits for.
template <class Item>
struct Taken {
  Report<Item> report;
  // The rows of the lookup that held its session (each led by its token hash), there once the
  // group has committed, and the time the group checked the sessions at.
  std::shared_ptr<const Rows> sessions;
  std::int64_t now = 0;

  Response reply() const {
    Rows session;
    for (const auto& row : sessions->rows_)
      if (std::get<std::string>(row.front()) == report.asked.token_hash) {
        session.rows_.emplace_back(row.begin() + 1, row.end());
        break;
      }
    if (auto refused = session_refused(report.asked, session, now)) return std::move(*refused);
    if (report.refusal) return *report.refusal;
    // The replies of reports differ only in their count: each is made once.
    static const std::vector<Response> replies = [] {
      std::vector<Response> all;
      for (std::size_t n = 0; n <= kMaxItems; ++n) all.push_back(ok({{"accepted", n}}));
      return all;
    }();
    return replies.at(report.items.size());
  }
};

// The reports of one group of writes. Their sessions are read in the group's transaction, many
// in one statement, instead of one read each before it, and what they add is written in the
// same round trip as the reads, checked against the same sessions. On PostgreSQL the reads lock
// the sessions they find until the commit (FOR SHARE), so that a login of another process
// cannot change one between the read and the write.
template <class Item>
class Reports : public Tx::Gathered {
 public:
  // `taken` stays until the group has committed, with the write.
  void add(Taken<Item>& taken, Engine engine) {
    taken_.push_back(&taken);
    engine_ = engine;
  }

  void finish(Tx& tx) override {
    const std::int64_t now = now_ms();
    std::map<std::string_view, std::shared_ptr<const Rows>> found;
    for (const auto* t : taken_) found.try_emplace(t->report.asked.token_hash);
    std::vector<Param> params;
    auto next = found.begin();
    for (std::size_t left = found.size(); left > 0;) {
      const std::size_t n = std::min(kManyPerStatement, left);
      params.clear();
      auto first = next;
      for (std::size_t i = 0; i < n; ++i, ++next) params.emplace_back(next->first);
      // Each row led by its token hash.
      auto lookup = [](std::size_t sessions) {
        return std::string("SELECT s.token_hash, ") + kSessionColumns + " FROM " + kSessionTables +
               " WHERE s.token_hash IN (" + repeated("?", sessions) + ")";
      };
      const std::string& sql =
          engine_ == Engine::postgresql
              ? statement_for(n, [&](std::size_t k) { return lookup(k) + " FOR SHARE OF s, i"; })
              : statement_for(n, lookup);
      auto rows = tx.query_at_commit(sql, params);
      for (; first != next; ++first) first->second = rows;
      left -= n;
    }
    Additions<Item> additions;
    for (auto* t : taken_) {
      t->sessions = found[t->report.asked.token_hash];
      t->now = now;
      if (t->report.refusal) continue;
      for (const Item& item : t->report.items) additions.add(t->report.asked, item);
    }
    additions.finish(tx, now);
    taken_.clear();
  }

 private:
  std::vector<Taken<Item>*> taken_;
  Engine engine_ = Engine::sqlite;
};

template <class Item>
Outcome take(Context& ctx, const Request& r, std::optional<Item> (*parse)(const json&)) {
  auto asked = session_asked(r);
  if (auto* refused = std::get_if<Response>(&asked)) return *refused;
  auto taken = std::make_shared<Taken<Item>>();
  Report<Item>& report = taken->report;
  report.asked = std::move(std::get<SessionAsked>(asked));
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
  // The work may run more than once: each time it finds the session anew.
  return commit_then(
      ctx.db,
      [taken, engine = ctx.db.engine()](Tx& tx) {
        tx.gathered<Reports<Item>>().add(*taken, engine);
      },
      std::function<Response()>([taken] { return taken->reply(); }));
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
