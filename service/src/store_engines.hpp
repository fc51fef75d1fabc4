// The engines behind open_store, each in a file of its own.
#pragma once

#include <memory>
#include <string>

#include "store.hpp"

namespace kestrune::service {

// An SQLite file (":memory:" for a private database on one connection).
std::unique_ptr<Store> open_sqlite(const std::string& path, const StoreOptions& options);
// A PostgreSQL database named by a libpq URI.
std::unique_ptr<Store> open_postgresql(const std::string& uri, const StoreOptions& options);

}  // namespace kestrune::service
