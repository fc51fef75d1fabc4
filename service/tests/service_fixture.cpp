/*
 * Starts the service inside the test process for each test and talks to it in two ways: over HTTP
 * through libcurl, or by handing a request straight to the router. SetUp builds store, router,
 * context and server in that order, and TearDown takes the server down before the store. The
 * context sees the fixture's own config, so a test can change a setting after SetUp and the next
 * request obeys it.
 */
#include "service_fixture.hpp"

#include <curl/curl.h>
#include <sodium.h>

#include <cstdlib>
#include <limits>
#include <mutex>

namespace kestrune::service::testing {

namespace {

// libcurl may deliver a body in several pieces, so each is appended. Returning any count other
// than the bytes received would make it abort the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Gets one header line per call. The status line and the closing blank line have no colon and are
// skipped; "Retry-After: 3600" is stored as "retry-after" with "3600". A repeated name keeps its
// last value.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* out) {
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return size * n;
}

}  // namespace

// The answers hold only if login_budget has just the three added rows: the count with next_ms >= 2
// finds b and c, hence 2. The abs case fails because the smallest 64-bit integer has no positive
// counterpart.
const std::vector<MixedRead>& mixed_reads() {
  static const std::vector<MixedRead> reads = {
      {"a row", "SELECT next_ms FROM login_budget WHERE peer = ?", {"b"}, 2},
      {"a failure when it runs",
       "SELECT abs(CAST(? AS BIGINT))",
       {std::numeric_limits<std::int64_t>::min()},
       {}},
      {"another row", "SELECT next_ms FROM login_budget WHERE peer = ?", {"c"}, 3},
      {"a statement that is no SQL", "SELEKT 1", {}, {}},
      {"a count", "SELECT COUNT(*) FROM login_budget WHERE next_ms >= ?", {2}, 2},
  };
  return reads;
}

void add_mixed_read_rows(Store& db) {
  db.write([](Tx& tx) {
    tx.run("INSERT INTO login_budget (peer, next_ms) VALUES ('a', 1), ('b', 2), ('c', 3)");
  });
}

HttpReply http(const std::string& method, const std::string& url, const Headers& headers,
               const std::string& body, bool may_fail) {
  // Tests call this from several threads at will, so the global setup must run exactly once,
  // before the first handle is made.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  HttpReply reply;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  if (method != "GET") list = curl_slist_append(list, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for timeouts, which is unsafe in a process with many threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method != "GET") {
    // libcurl keeps this pointer without copying, so body must live until the transfer ends. The
    // explicit size lets it contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK && !may_fail)
    ADD_FAILURE() << method << " " << url << ": " << curl_easy_strerror(rc);
  return reply;
}

// The counter is shared by all tests of the process, so file names don't repeat. PostgreSQL
// databases are noted for TearDown to drop.
std::string ServiceTest::new_database() {
  static int n = 0;
  if (GetParam() == Engine::sqlite)
    return (data.path() / ("service-" + std::to_string(++n) + ".db")).string();
  std::string uri = create_pg_database();
  made_pg_.push_back(uri);
  return uri;
}

void ServiceTest::SetUp() {
  ASSERT_GE(sodium_init(), 0);
  config.files_dir = files_dir;
  db_place = new_database();
  db = open_store(db_place);
  router = std::make_unique<Router>();
  ctx = std::make_unique<Context>(Context{*db, *router, config});
  // As the service program runs them: on the network threads when the store is a file.
  server_options.store_inline = db->reads_at_once();
  server = std::make_unique<Server>(*router, "127.0.0.1", 0, server_options);
  // Port 0 lets the system choose, so the address is known only once the server exists. Routes are
  // added after this and before the start.
  config.public_url = "http://127.0.0.1:" + std::to_string(server->port());
  install_all(*ctx);
  add_routes(*ctx);
  server->start(2);
}

void ServiceTest::TearDown() {
  server.reset();
  db.reset();
  for (const auto& uri : made_pg_) drop_pg_database(uri);
}

Response ServiceTest::login_from(const std::string& peer, const std::string& credential,
                                 const std::string& machine) {
  Request r;
  r.method = "POST";
  r.path = "/private/login";
  for (const auto& [k, v] : client_headers(machine)) r.headers[k] = v;
  r.headers["x-installation-token"] = credential;
  r.body = "{}";
  r.peer = peer;
  return router->route(r);
}

// The thread keeps a reference to release, so the caller must keep that promise alive, set it, and
// then join the thread.
std::thread ServiceTest::hold_a_write(std::promise<void>& release, std::function<void(Tx&)> first) {
  std::promise<void> holding;
  auto held = holding.get_future();
  std::thread t([&release, this, first = std::move(first), holding = std::move(holding)]() mutable {
    db->write([&](Tx& tx) {
      if (first) first(tx);
      holding.set_value();
      release.get_future().wait();
    });
  });
  // Returns only once the write is open, so writes sent afterwards must come behind it.
  held.wait();
  return t;
}

// No row gives -1, which sets it apart from a count of 0.
std::int64_t ServiceTest::stored(const std::string& sql) {
  return db->read([&](Tx& tx) {
    Rows r = tx.query(sql);
    return r.empty() ? -1 : r.integer(0, 0);
  });
}

std::string ServiceTest::url(const std::string& path) const {
  return config.public_url + path;
}

Headers ServiceTest::client_headers(const std::string& machine) {
  return {{"x-client-protocol", "2"},
          {"x-platform", "linux-x64"},
          {"x-machine-id", machine},
          {"x-app-id", "Kestrune"},
          {"x-client-version", "0.1.0"}};
}

Headers ServiceTest::session_headers(const std::string& token, const std::string& machine) {
  Headers h = client_headers(machine);
  h.emplace_back("x-machine-session", token);
  return h;
}

HttpReply ServiceTest::get(const std::string& path, const Headers& headers) {
  return http("GET", url(path), headers);
}

HttpReply ServiceTest::post(const std::string& path, const nlohmann::json& body,
                            const Headers& headers) {
  return http("POST", url(path), headers, body.dump());
}

std::string ServiceTest::login(const std::string& credential, const std::string& machine) {
  Headers h = client_headers(machine);
  h.emplace_back("x-installation-token", credential);
  auto r = post("/private/login", nlohmann::json::object(), h);
  auto j = r.json();
  // This check doesn't stop the test; if the reply holds no session string, the next line throws.
  EXPECT_EQ(j["code"], 20000) << r.body;
  return j["data"]["machine_session"].get<std::string>();
}

}  // namespace kestrune::service::testing
