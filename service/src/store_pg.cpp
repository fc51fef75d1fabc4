// The PostgreSQL engine: several service processes share one database. Writers run at
// READ COMMITTED and order themselves with row locks (an UPDATE of the row they depend on
// first); a deadlock or serialization failure between processes retries the transaction.
#include <charconv>
#include <map>
#include <thread>

#include <pqxx/pqxx>

#include "store_engines.hpp"
#include "store_pool.hpp"

namespace kestrune::service {

namespace {

// "?" placeholders as "$1", "$2" …; text in single quotes and identifiers in double quotes
// are left as they are.
std::string numbered_placeholders(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 16);
  int n = 0;
  char quote = 0;
  for (char c : sql) {
    if (quote) {
      if (c == quote) quote = 0;
      out.push_back(c);
    } else if (c == '\'' || c == '"') {
      quote = c;
      out.push_back(c);
    } else if (c == '?') {
      out += "$" + std::to_string(++n);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Value cell(const pqxx::field& f, pqxx::oid type) {
  if (f.is_null()) return nullptr;
  switch (type) {
    case 20:  // int8
    case 21:  // int2
    case 23:  // int4
      return f.as<std::int64_t>();
    case 700:   // float4
    case 701:   // float8
    case 1700:  // numeric
      return f.as<double>();
    default:
      return std::string(f.c_str(), f.size());
  }
}

class PgConnection {
 public:
  explicit PgConnection(const std::string& uri) : conn_(uri) {}

  // The name of the prepared statement for `sql`, prepared on first use.
  const std::string& statement(std::string_view sql) {
    auto it = statements_.find(sql);
    if (it != statements_.end()) return it->second;
    std::string name = "s" + std::to_string(statements_.size());
    conn_.prepare(name, numbered_placeholders(sql));
    return statements_.emplace(std::string(sql), std::move(name)).first->second;
  }
  pqxx::connection& conn() { return conn_; }

 private:
  pqxx::connection conn_;
  std::map<std::string, std::string, std::less<>> statements_;
};

class PgTx : public Tx {
 public:
  PgTx(PgConnection& c, pqxx::transaction_base& t) : c_(c), t_(t) {}

  Rows query(std::string_view sql, std::initializer_list<Param> params) override {
    // libpq sends a text up to its first NUL, and the server refuses bytes that are not UTF-8.
    for (const Param& p : params)
      if (auto* s = std::get_if<std::string>(&p.value); s && !storable_text(*s))
        throw UnstorableText("text with a NUL byte or that is not UTF-8");
    const std::string& name = c_.statement(sql);
    std::vector<std::string> texts;
    texts.reserve(params.size());
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const Param& p : params) {
      if (auto* i = std::get_if<std::int64_t>(&p.value)) {
        texts.push_back(std::to_string(*i));
      } else if (auto* d = std::get_if<double>(&p.value)) {
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, *d);
        texts.emplace_back(buf, r.ptr);
      } else if (auto* s = std::get_if<std::string>(&p.value)) {
        texts.push_back(*s);
      } else {
        texts.emplace_back();
      }
    }
    std::size_t k = 0;
    for (const Param& p : params) {
      values.push_back(std::holds_alternative<std::nullptr_t>(p.value) ? nullptr
                                                                       : texts[k].c_str());
      ++k;
    }
    pqxx::result r;
    try {
      r = t_.exec_prepared(name, pqxx::prepare::make_dynamic_params(values));
    } catch (const pqxx::transaction_rollback&) {
      throw;  // a deadlock or a serialization failure: the transaction runs again
    } catch (const pqxx::sql_error& e) {
      // A refused statement (a key taken twice, say) is the same error as on SQLite.
      throw DbError(e.what());
    }
    Rows out;
    out.rows_.reserve(r.size());
    const auto columns = static_cast<std::size_t>(r.columns());
    std::vector<pqxx::oid> types(columns);
    for (std::size_t c = 0; c < columns; ++c)
      types[c] = r.column_type(static_cast<pqxx::row::size_type>(c));
    for (const auto& row : r) {
      std::vector<Value> cells;
      cells.reserve(columns);
      for (std::size_t c = 0; c < columns; ++c)
        cells.push_back(cell(row[static_cast<pqxx::row::size_type>(c)], types[c]));
      out.rows_.push_back(std::move(cells));
    }
    return out;
  }

 private:
  PgConnection& c_;
  pqxx::transaction_base& t_;
};

class PgStore : public Store {
 public:
  PgStore(const std::string& uri, const StoreOptions& options)
      : uri_(uri), pool_(std::max(1u, options.max_connections), [this] {
          return std::make_unique<PgConnection>(uri_);
        }) {
    pool_.acquire();  // fails here, at start, when the database cannot be reached
  }

  Engine engine() const override { return Engine::postgresql; }

  Rows read_one(std::string_view sql, std::initializer_list<Param> params) override {
    // One statement in autocommit sees one snapshot; no BEGIN and COMMIT round trips.
    auto c = pool_.acquire();
    try {
      pqxx::nontransaction t(c->conn());
      PgTx tx(*c, t);
      return tx.query(sql, params);
    } catch (const pqxx::broken_connection&) {
      c.discard();
      throw;
    }
  }

  void create_schema(std::string_view sql, bool) override {
    std::string text(sql);
    for (std::size_t at; (at = text.find("AUTO_ID")) != std::string::npos;)
      text.replace(at, 7, "BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY");
    auto c = pool_.acquire();
    try {
      pqxx::work t(c->conn());
      // Processes starting together would race on CREATE TABLE IF NOT EXISTS.
      t.exec("SELECT pg_advisory_xact_lock(7311001)");
      t.exec(text);
      t.commit();
    } catch (const pqxx::broken_connection&) {
      c.discard();
      throw;
    }
  }

 protected:
  void transact(bool write, const std::function<void(Tx&)>& work) override {
    for (int attempt = 1;; ++attempt) {
      auto c = pool_.acquire();
      try {
        if (write) {
          pqxx::work t(c->conn());
          PgTx tx(*c, t);
          work(tx);
          t.commit();
        } else {
          // One snapshot for all of a reader's statements; read-only, it never has to retry.
          pqxx::transaction<pqxx::repeatable_read, pqxx::read_only> t(c->conn());
          PgTx tx(*c, t);
          work(tx);
          t.commit();
        }
        return;
      } catch (const pqxx::broken_connection&) {
        c.discard();
        throw;
      } catch (const pqxx::in_doubt_error&) {
        c.discard();
        throw;
      } catch (const pqxx::deadlock_detected&) {
        if (attempt == kAttempts) throw;
      } catch (const pqxx::serialization_failure&) {
        if (attempt == kAttempts) throw;
      }
      std::this_thread::sleep_for(
          std::chrono::milliseconds(attempt * 5));  // back off before trying again
    }
  }

 private:
  static constexpr int kAttempts = 5;
  std::string uri_;
  Pool<PgConnection> pool_;
};

}  // namespace

std::unique_ptr<Store> open_postgresql(const std::string& uri, const StoreOptions& options) {
  try {
    return std::make_unique<PgStore>(uri, options);
  } catch (const pqxx::failure& e) {
    throw DbError(std::string("cannot open the PostgreSQL database: ") + e.what());
  }
}

}  // namespace kestrune::service
