// The whole service in the test process on a free port of 127.0.0.1, on a fresh database of
// each engine (an SQLite file, a PostgreSQL database), and a small libcurl client to talk to it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app.hpp"
#include "pg_cluster.hpp"
#include "support/test_support.hpp"

namespace kestrune::service {
inline void PrintTo(Engine e, std::ostream* os) {
  *os << (e == Engine::sqlite ? "SQLite" : "PostgreSQL");
}
}  // namespace kestrune::service

namespace kestrune::service::testing {

struct HttpReply {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request; `body` is sent for any method but GET. A request that gets no answer fails
// the test, unless `may_fail` (status 0 then).
HttpReply http(const std::string& method, const std::string& url, const Headers& headers = {},
               const std::string& body = "", bool may_fail = false);

// Reads of the kinds one batch may hold, with the number each answers (none: it fails), over
// the rows that add_mixed_read_rows writes.
struct MixedRead {
  const char* what;
  std::string sql;
  std::vector<Param> params;
  std::optional<std::int64_t> answer;
};
const std::vector<MixedRead>& mixed_reads();
void add_mixed_read_rows(Store& db);

// Runs a suite of ServiceTest once per engine.
#define KESTRUNE_ON_BOTH_ENGINES(Suite)                                                     \
  INSTANTIATE_TEST_SUITE_P(                                                                 \
      Engines, Suite,                                                                       \
      ::testing::Values(::kestrune::service::Engine::sqlite,                                \
                        ::kestrune::service::Engine::postgresql),                           \
      [](const auto& info) {                                                                \
        return info.param == ::kestrune::service::Engine::sqlite ? "SQLite" : "PostgreSQL"; \
      })

class ServiceTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The place of a fresh database of the test's engine: an SQLite file or a PostgreSQL URI.
  std::string new_database();
  // Extra routes of a test, added before the server starts.
  virtual void add_routes(Context&) {}

  std::string url(const std::string& path) const;
  // The five client headers of a well-behaved client on `machine`.
  static Headers client_headers(const std::string& machine = "machine-1");
  HttpReply get(const std::string& path, const Headers& headers = client_headers());
  HttpReply post(const std::string& path, const nlohmann::json& body,
                 const Headers& headers = client_headers());
  // Signs in with `credential` from `machine` and answers the session token.
  std::string login(const std::string& credential = std::string(64, 'a'),
                    const std::string& machine = "machine-1");
  // client_headers plus the session header.
  static Headers session_headers(const std::string& token,
                                 const std::string& machine = "machine-1");
  // A login handed to the router directly, as if from `peer`.
  Response login_from(const std::string& peer, const std::string& credential,
                      const std::string& machine = "machine-1");
  // The first column of the first row of a read-only query.
  std::int64_t stored(const std::string& sql);
  // Holds a write open (after `first`, if given) until `release` is set, so that the writes
  // that come meanwhile queue up and commit as one group; returns once it holds.
  std::thread hold_a_write(std::promise<void>& release, std::function<void(Tx&)> first = nullptr);

  kestrune::testing::TempDir files;  // removed with the fixture
  std::filesystem::path files_dir = files.path();
  kestrune::testing::TempDir data;
  Config config;
  std::string db_place;
  ServerOptions server_options;  // a test may change them in its constructor
  std::unique_ptr<Store> db;
  std::unique_ptr<Router> router;
  std::unique_ptr<Context> ctx;
  std::unique_ptr<Server> server;

 private:
  std::vector<std::string> made_pg_;
};

}  // namespace kestrune::service::testing
