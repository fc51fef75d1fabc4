// Several service processes on one database, as behind a load balancer.
#include <algorithm>
#include <numeric>
#include <thread>

#include "service_fixture.hpp"
#include "support/service_process.hpp"

namespace kestrune::service {
namespace {
using nlohmann::json;
using testing::Headers;
using testing::ServiceTest;

// The helpers take the address of a process, so a test can choose which of its instances gets each
// request.
class Instances : public ServiceTest {
 protected:
  // The letter, repeated 64 times, is the installation's token: two logins with the same letter
  // are of the same installation, and the later replaces the earlier.
  static std::string login_at(const std::string& base, char credential) {
    Headers h = client_headers();
    h.emplace_back("x-installation-token", std::string(64, credential));
    json r = testing::http("POST", base + "/private/login", h, "{}").json();
    EXPECT_EQ(r["code"], 20000) << r;
    return r["data"]["machine_session"].get<std::string>();
  }
  // Gives the code in the body, which tells a live session (20000) from a replaced one (40901).
  static int summary_code(const std::string& base, const std::string& token) {
    return testing::http("GET", base + "/private/support/summary", session_headers(token))
        .json()["code"]
        .get<int>();
  }
};

TEST_P(Instances, TwoProcessesShareSessionsAndTicketNumbers) {
  const std::string place = new_database();
  kestrune::testing::ServiceProcess one(place);
  kestrune::testing::ServiceProcess two(place);

  // A login on one is a session on the other.
  const std::string first = login_at(one.url(), 'a');
  EXPECT_EQ(summary_code(two.url(), first), 20000);

  // A newer login on the other replaces it for both.
  const std::string second = login_at(two.url(), 'a');
  // The process asked here issued this session and didn't handle the newer login, so it can't
  // answer from its own memory of the session alone.
  EXPECT_EQ(summary_code(one.url(), first), 40901);
  EXPECT_EQ(summary_code(two.url(), first), 40901);
  EXPECT_EQ(summary_code(one.url(), second), 20000);
  EXPECT_EQ(summary_code(two.url(), second), 20000);

  // Tickets opened through both at once are numbered without gaps or repeats.
  constexpr int kEach = 8;
  // One list for each thread, so they need no lock; they are read only after the joins.
  std::vector<std::int64_t> numbers[4];
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Odd threads use the first process and even ones the second, so each process also gets two
      // callers at once.
      const std::string& base = t % 2 ? one.url() : two.url();
      for (int i = 0; i < kEach; ++i) {
        auto r = testing::http("POST", base + "/private/support/create-ticket",
                               session_headers(second), R"({"subject": "s", "message": "m"})");
        // Parsed without exceptions, because one escaping a thread would end the whole test
        // program. A reply that isn't JSON, or is an error, is noted as -1.
        json j = json::parse(r.body, nullptr, false);
        numbers[t].push_back(
            j.is_object() && j["code"] == 20000 ? j["data"]["ticket_no"].get<std::int64_t>() : -1);
      }
    });
  for (auto& t : threads) t.join();
  std::vector<std::int64_t> all;
  for (const auto& n : numbers) all.insert(all.end(), n.begin(), n.end());
  std::sort(all.begin(), all.end());
  // Four threads with 8 tickets each must give exactly 1 to 32 once sorted. A gap, a repeat or a
  // -1 makes the lists differ.
  std::vector<std::int64_t> expected(4 * kEach);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(all, expected);
  // Asked of one process, the count must include the tickets opened through the other.
  json list = testing::http("POST", one.url() + "/private/support/tickets?page=1&limit=100",
                            session_headers(second), "{}")
                  .json();
  EXPECT_EQ(list["data"]["total"], 4 * kEach);
}

KESTRUNE_ON_BOTH_ENGINES(Instances);

}  // namespace
}  // namespace kestrune::service
