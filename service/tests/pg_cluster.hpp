// PostgreSQL for the service tests: the cluster CTest's setup test started (its URI in the
// file named by KESTRUNE_PG_STATE), or else one this process starts and stops at exit.
// Each test gets a database of its own.
#pragma once

#include <string>

namespace kestrune::service::testing {

// A new, empty database; its libpq URI.
std::string create_pg_database();
// Drops a database create_pg_database made, with whatever is still connected to it.
void drop_pg_database(const std::string& uri);

}  // namespace kestrune::service::testing
