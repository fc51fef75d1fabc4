/*
 * Hands out uniquely named databases on one PostgreSQL cluster and drops them again. Both public
 * functions go through cluster(), whose first call settles which cluster this process uses, and
 * later calls reuse the admin URI it stored. Databases are created and dropped over short-lived
 * connections to the admin database.
 */
#include "pg_cluster.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include <pqxx/pqxx>

namespace kestrune::service::testing {

namespace {

struct Cluster {
  std::string admin_uri;  // the "postgres" database
  std::string state;      // this process's own cluster, stopped at exit; empty otherwise
};

std::string first_line(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

void stop_own_cluster();
// Never destroyed, so that the exit handler can still read it.
const std::string* stop_command = nullptr;

// The static's initializer runs once, even with threads racing to it. If it throws, the static
// stays unset and the next call tries again.
Cluster& cluster() {
  static Cluster c = [] {
    Cluster out;
    if (const char* shared = std::getenv("KESTRUNE_PG_STATE")) {
      out.admin_uri = first_line(shared);
      // An unset variable, an unreadable file or an empty first line all lead on to starting a
      // cluster here.
      if (!out.admin_uri.empty()) return out;
    }
    out.state = (std::filesystem::temp_directory_path() /
                 ("kestrune-pg-" + std::to_string(::getpid()) + ".url"))
                    .string();
    const std::string cmd = std::string(KESTRUNE_PG_CLUSTER_SCRIPT) + " start '" + out.state + "'";
    if (std::system(cmd.c_str()) != 0)
      throw std::runtime_error("cannot start a PostgreSQL cluster for the tests");
    out.admin_uri = first_line(out.state);
    stop_command =
        new std::string(std::string(KESTRUNE_PG_CLUSTER_SCRIPT) + " stop '" + out.state + "'");
    // Registered only on this path, so a shared cluster is left running.
    std::atexit(stop_own_cluster);
    return out;
  }();
  return c;
}

void stop_own_cluster() {
  // Run at exit after the cluster's static is gone: the command was made while it lived.
  const std::string cmd = *stop_command;
  if (std::system(cmd.c_str()) != 0) {
  }
}

// "postgresql:///postgres?…" with another database name.
std::string with_database(const std::string& admin, const std::string& name) {
  const std::string prefix = "postgresql:///postgres";
  if (!admin.starts_with(prefix)) throw std::runtime_error("unexpected cluster URI " + admin);
  return "postgresql:///" + name + admin.substr(prefix.size());
}

}  // namespace

std::string create_pg_database() {
  static std::atomic<int> counter{0};
  // The pid keeps processes sharing a cluster apart, the counter the calls within one.
  const std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
  pqxx::connection admin(cluster().admin_uri);
  // CREATE DATABASE cannot run inside a transaction block.
  pqxx::nontransaction t(admin);
  t.exec("CREATE DATABASE " + t.quote_name(name));
  return with_database(cluster().admin_uri, name);
}

void drop_pg_database(const std::string& uri) {
  auto at = uri.find(":///");
  auto end = uri.find('?', at);
  const std::string name = uri.substr(at + 4, end - at - 4);
  pqxx::connection admin(cluster().admin_uri);
  pqxx::nontransaction t(admin);
  t.exec("DROP DATABASE IF EXISTS " + t.quote_name(name) + " WITH (FORCE)");
}

}  // namespace kestrune::service::testing
