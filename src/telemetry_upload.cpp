// The telemetry upload: a background loop that sends pending counters in batches and takes
// away exactly what the service accepted.
#include <ctime>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "init_log.hpp"
#include "reply_codes.hpp"
#include "request_util.hpp"
#include "runtime.hpp"
#include "telemetry.hpp"

namespace kestrune::telemetry {
namespace asio = boost::asio;
using nlohmann::json;

namespace {

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  // The timer lives in the coroutine's frame for the whole wait, and the thread is free for other
  // work meanwhile.
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// How many of `sent` rows the reply took, or none when it was not accepted.
std::optional<std::size_t> accepted_rows(const json& reply, std::size_t sent) {
  if (request_util::detail::reply_code(reply) != reply_code::kOk) return std::nullopt;
  // An accepted reply without a usable count stands for the whole batch. With 200 rows sent,
  // "accepted" 150 gives 150, while 500 or no field gives 200, so the result never exceeds the
  // batch.
  std::size_t n = sent;
  if (auto data = reply.find("data"); data != reply.end() && data->is_object())
    if (auto a = data->find("accepted"); a != data->end() && a->is_number_integer()) {
      // Signed and unsigned values are compared separately, so that no negative number is taken
      // for a huge one.
      if (a->is_number_unsigned()) {
        if (a->get<std::uint64_t>() < sent) n = static_cast<std::size_t>(a->get<std::uint64_t>());
      } else if (std::int64_t v = a->get<std::int64_t>();
                 v >= 0 && static_cast<std::uint64_t>(v) < sent) {
        n = static_cast<std::size_t>(v);
      }
    }
  return n;
}

// These must be the fields by which the recording functions find a row; otherwise accepted counts
// would be taken from the wrong one.
bool same_key(const UsageRow& a, const UsageRow& b) {
  return a.date == b.date && a.category == b.category && a.feature == b.feature;
}
bool same_key(const FailureRow& a, const FailureRow& b) {
  return a.date == b.date && a.script == b.script && a.error_kind == b.error_kind &&
         a.fingerprint == b.fingerprint;
}
// Subtracts rather than deletes, because uses may be recorded while the request is under way: 5
// sent and 7 now leaves 2 for the next upload.
void subtract(UsageRow& into, const UsageRow& sent) {
  into.count -= sent.count;
  into.success_count -= sent.success_count;
  into.fail_count -= sent.fail_count;
}
void subtract(FailureRow& into, const FailureRow& sent) {
  into.count -= sent.count;
  into.retry_count -= sent.retry_count;
}

struct ListInfo {
  const char* path;
  const char* word;  // "usage" or "failure"
};

// Works in three steps: copy a batch under the lock, send it without the lock, then lock again and
// subtract what was accepted. Holding the mutex across the request would block every recording
// thread. The parameters are taken by value because a reference could dangle once the coroutine is
// suspended.
template <class Row, class Member>
asio::awaitable<void> upload_list(Member member, json (*item)(const Row&), ListInfo info) {
  std::vector<Row> batch = with_pending([&](Pending& p) {
    auto& rows = p.*member;
    // Rows beyond kBatchRows wait for a later cycle, when accepted rows have left the front of the
    // list.
    return std::vector<Row>(rows.begin(), rows.begin() + std::min(rows.size(), kBatchRows));
  });
  if (batch.empty()) co_return;
  json items = json::array();
  for (const Row& r : batch) items.push_back(item(r));
  json body = {{"items", std::move(items)}};

  json reply;
  std::string error;
  try {
    reply = co_await request_util::request("POST", info.path, std::move(body));
  } catch (const std::exception& e) {
    error = e.what();
  }
  // Nothing has been subtracted yet, so the rows stay pending and go out again next cycle.
  if (!error.empty()) {
    KLOG_DEBUG("[telemetry] {} report failed: {}", info.word, error);
    co_return;
  }
  auto n = accepted_rows(reply, batch.size());
  if (!n) {
    KLOG_DEBUG("[telemetry] {} report not accepted: {}", info.word,
               reply.dump(-1, ' ', false, json::error_handler_t::replace));
    co_return;
  }
  // Skips a needless rewrite of the file.
  if (*n == 0) co_return;
  with_pending([&](Pending& p) {
    auto& rows = p.*member;
    // The count is read as the first n rows of the batch. Each is found again by key, since
    // positions may have changed during the request.
    for (std::size_t i = 0; i < *n; ++i)
      for (Row& r : rows)
        if (same_key(r, batch[i])) {
          subtract(r, batch[i]);
          break;
        }
    // A row used again in the meantime still has a positive count and stays.
    std::erase_if(rows, [](const Row& r) { return r.count <= 0; });
  });
  KLOG_INFO("[telemetry] reported {} {} row(s)", *n, info.word);
}

}  // namespace

json usage_item(const UsageRow& r) {
  return json{{"category", r.category},          {"count", r.count},     {"date", r.date},
              {"fail_count", r.fail_count},      {"feature", r.feature}, {"platform", ""},
              {"success_count", r.success_count}};
}

json failure_item(const FailureRow& r) {
  return json{{"count", r.count},
              {"date", r.date},
              {"error_kind", r.error_kind},
              {"fingerprint", r.fingerprint},
              {"platform", ""},
              {"retry_count", r.retry_count},
              {"sample", r.sample},
              {"script", r.script}};
}

void prune(Pending& p, std::chrono::system_clock::time_point now) {
  // 5,184,000 seconds are 60 days of 86,400. At noon on 1 March 2025 the cutoff is 2024-12-31, and
  // a row of that very day is kept.
  const std::string cutoff = local_date(std::chrono::system_clock::to_time_t(now) - 5'184'000);
  std::erase_if(p.usage, [&](const UsageRow& r) { return r.date < cutoff; });
  std::erase_if(p.failures, [&](const FailureRow& r) { return r.date < cutoff; });
}

asio::awaitable<void> upload_usage() {
  co_await upload_list<UsageRow>(&Pending::usage, usage_item,
                                 {"/private/report_feature_usage", "usage"});
}

asio::awaitable<void> upload_failures() {
  co_await upload_list<FailureRow>(&Pending::failures, failure_item,
                                   {"/private/report_task_failure", "failure"});
}

asio::awaitable<void> report_stats() {
  if (OPT_OUT.load()) {
    // with_pending saves afterwards, so this empties the file as well as the memory.
    with_pending([](Pending& p) {
      p.usage.clear();
      p.failures.clear();
    });
    co_return;
  }
  // Pruning comes first so that outdated rows are not sent.
  with_pending([](Pending& p) { prune(p, std::chrono::system_clock::now()); });
  co_await upload_usage();
  co_await upload_failures();
}

asio::awaitable<void> upload_loop(UploadDelays delays, std::optional<int> cycles) {
  co_await sleep_for(delays.first);
  for (int done = 0; !cycles || done < *cycles;) {
    // A cycle that throws is only logged; otherwise one failure would end the loop for the rest of
    // the run.
    try {
      co_await report_stats();
    } catch (const std::exception& e) {
      KLOG_DEBUG("[telemetry] cycle failed: {}", e.what());
    }
    // Leaves before the sleep, so a limited run does not wait once more after its last cycle.
    if (cycles && ++done >= *cycles) break;
    co_await sleep_for(delays.period);
  }
}

void start() {
  // Must precede the loop, whose cycles read the flag.
  read_opt_out();
  asio::co_spawn(runtime::io(), upload_loop(UploadDelays{}), asio::detached);
}

}  // namespace kestrune::telemetry
