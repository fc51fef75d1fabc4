// The PostgreSQL engine: several service processes share one database. Writers run at
// READ COMMITTED and order themselves with row locks (an UPDATE of the row they depend on
// first); a deadlock or serialization failure between processes retries the transaction.
//
// Write transactions go over libpq's pipeline mode on connections of their own: a statement
// whose rows nobody reads is sent without waiting for its answer, so a group of writes costs
// a round trip per query that reads, not one per statement.
#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <pqxx/pqxx>

#include "event_loop.hpp"
#include "hand_back.hpp"

#include "store_engines.hpp"
#include "store_pool.hpp"

namespace kestrune::service {

namespace asio = boost::asio;

namespace {

// The n-th "?" placeholder as `prefix` and n (from 1); text in single quotes and identifiers in
// double quotes are left as they are.
std::string numbered_placeholders(std::string_view sql, std::string_view prefix = "$") {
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
      out += prefix;
      out += std::to_string(++n);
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

// A deadlock or serialization failure: the whole transaction runs again.
class Conflict : public DbError {
 public:
  using DbError::DbError;
};
// The connection is gone or in an unknown state.
class Broken : public DbError {
 public:
  using DbError::DbError;
};

void check_storable(Params params) {
  // libpq sends a text up to its first NUL, and the server refuses bytes that are not UTF-8.
  for (const Param& p : params)
    if (auto* s = std::get_if<std::string>(&p.value); s && !storable_text(*s))
      throw UnstorableText("text with a NUL byte or that is not UTF-8");
}

// The parameters as the text libpq sends; a null stays a null pointer.
struct TextParams {
  explicit TextParams(Params params) {
    texts.reserve(params.size());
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
  }
  std::vector<std::string> texts;
  std::vector<const char*> values;
};

// The keywords of a libpq connection to `uri` speaking UTF-8; for a connection that only reads,
// with generic plans for its prepared statements: the requests' reads look keys up in indexes,
// for which a plan made for the values at hand is no better, and planning each read anew took
// more than half of the server's time for them. Options the URI gives are kept.
struct ConnectParams {
  ConnectParams(const std::string& uri, bool only_reads) : uri(uri) {
    if (only_reads) {
      if (PQconninfoOption* parsed = PQconninfoParse(uri.c_str(), nullptr)) {
        for (PQconninfoOption* o = parsed; o->keyword; ++o)
          if (std::string_view(o->keyword) == "options" && o->val && *o->val)
            options = std::string(o->val) + " ";
        PQconninfoFree(parsed);
      }
      options += "-c plan_cache_mode=force_generic_plan";
    }
    // A null value ends the list, here before the options when they are not wanted.
    values = {this->uri.c_str(), "UTF8", only_reads ? options.c_str() : nullptr, nullptr};
  }
  ConnectParams(const ConnectParams&) = delete;
  ConnectParams& operator=(const ConnectParams&) = delete;
  std::string uri, options;
  const char* const keys[4] = {"dbname", "client_encoding", "options", nullptr};
  std::array<const char*, 4> values;
};

// A libpq connection as ConnectParams makes it.
PGconn* connect(const std::string& uri, bool only_reads = false) {
  const ConnectParams params(uri, only_reads);
  PGconn* conn = PQconnectdbParams(params.keys, params.values.data(), 1);
  if (!conn || PQstatus(conn) != CONNECTION_OK) {
    std::string msg = conn ? PQerrorMessage(conn) : "out of memory";
    PQfinish(conn);
    throw DbError("cannot open the PostgreSQL database: " + msg);
  }
  return conn;
}

Rows to_rows(PGresult* r);

// A connection for write transactions, in pipeline mode while one is open.
class PgWriter {
 public:
  explicit PgWriter(const std::string& uri) : conn_(connect(uri)) {}
  ~PgWriter() { PQfinish(conn_); }
  PgWriter(const PgWriter&) = delete;
  PgWriter& operator=(const PgWriter&) = delete;

  void begin() {
    if (PQenterPipelineMode(conn_) != 1) throw Broken(PQerrorMessage(conn_));
    prepared_now_ = false;
    send_plain("BEGIN");
  }

  // Queues the statement; its answer is read later, in order, and its rows go `into` that.
  void send(std::string_view sql, Params params, std::size_t write, Rows* into = nullptr) {
    const std::string& name = statement(sql);
    TextParams text(params);
    if (PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(text.values.size()),
                            text.values.data(), nullptr, nullptr, 0) != 1)
      throw Broken(PQerrorMessage(conn_));
    expected_.push_back({write, false, into});
    // Answers nobody has read yet pile up in libpq's buffer: now and then they are read.
    if (expected_.size() >= kMaxUnread) settle();
  }

  Rows query(std::string_view sql, Params params, std::size_t write) {
    send(sql, params, write);
    expected_.back().rows = true;
    return settle();
  }

  // Reads every answer due: the rows of the last when it is a query. Throws for the first
  // statement that failed.
  Rows settle() {
    if (PQsendFlushRequest(conn_) != 1 || PQflush(conn_) != 0) throw Broken(PQerrorMessage(conn_));
    Rows rows;
    if (auto failure = read_answers(rows)) throw_failure(*failure);
    return rows;
  }

  // The statements still held back go with the COMMIT, their answers and its in one round trip.
  void commit() {
    if (PQsendQueryParams(conn_, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0) != 1 ||
        PQpipelineSync(conn_) != 1)
      throw Broken(PQerrorMessage(conn_));
    Rows unread;
    const auto failure = read_answers(unread);
    PGresult* r = PQgetResult(conn_);
    if (!r) throw Broken(PQerrorMessage(conn_));
    const ExecStatusType status = PQresultStatus(r);
    // An aborted transaction answers COMMIT with ROLLBACK, and no error.
    const bool committed = std::string_view(PQcmdStatus(r)) == "COMMIT";
    std::string message = PQresultErrorMessage(r);
    const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    std::string state = code ? code : "";
    PQclear(r);
    if (PGresult* end = PQgetResult(conn_)) {
      PQclear(end);
      throw Broken("more than one answer to COMMIT");
    }
    PGresult* s = PQgetResult(conn_);
    const bool synced = s && PQresultStatus(s) == PGRES_PIPELINE_SYNC;
    PQclear(s);
    if (!synced) throw Broken("no answer to the sync");
    // A statement before the COMMIT failed, and the COMMIT was not run.
    if (failure) throw_failure(*failure);
    if (status != PGRES_COMMAND_OK || !committed) {
      if (state == "40P01" || state == "40001") throw Conflict(message);
      if (message.empty()) message = "the transaction was rolled back";
      // A commit that failed for the group as a whole: no single write is to blame.
      throw DbError(message);
    }
    if (PQexitPipelineMode(conn_) != 1) throw Broken(PQerrorMessage(conn_));
  }

  // After a failure: ends the pipeline and rolls back; false when the connection cannot be
  // trusted any more.
  bool roll_back() noexcept {
    // A statement prepared in a failed pipeline may or may not exist on the server.
    if (prepared_now_) return false;
    try {
      if (PQpipelineStatus(conn_) != PQ_PIPELINE_OFF) {
        expected_.clear();
        if (PQpipelineSync(conn_) != 1) return false;
        // Whatever is left up to the sync point is dropped.
        for (int nulls = 0;;) {
          PGresult* r = PQgetResult(conn_);
          if (!r) {
            if (++nulls > 100000 || PQstatus(conn_) != CONNECTION_OK) return false;
            continue;
          }
          const bool synced = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
          PQclear(r);
          if (synced) break;
        }
        if (PQexitPipelineMode(conn_) != 1) return false;
      }
      PGresult* r = PQexec(conn_, "ROLLBACK");
      const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
      return ok && PQtransactionStatus(conn_) == PQTRANS_IDLE;
    } catch (...) {
      return false;
    }
  }

 private:
  static constexpr std::size_t kMaxUnread = 256;
  struct Expected {
    std::size_t write;
    bool rows;             // a query: its rows are wanted
    Rows* into = nullptr;  // or wanted there, later
  };

  void send_plain(const char* sql) {
    if (PQsendQueryParams(conn_, sql, 0, nullptr, nullptr, nullptr, nullptr, 0) != 1)
      throw Broken(PQerrorMessage(conn_));
    expected_.push_back({0, false});
  }

  struct Failure {
    std::string message;
    std::string state;  // its SQLSTATE
    std::size_t write;
  };

  // Reads the answer of every statement sent and not yet read, in order: the rows of the last
  // into `rows` when it is a query, and the first statement that failed.
  std::optional<Failure> read_answers(Rows& rows) {
    std::optional<Failure> failure;
    while (!expected_.empty()) {
      const Expected e = expected_.front();
      expected_.pop_front();
      PGresult* r = PQgetResult(conn_);
      if (!r) throw Broken(PQerrorMessage(conn_));
      const ExecStatusType status = PQresultStatus(r);
      if (status == PGRES_FATAL_ERROR && !failure) {
        const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
        failure = Failure{PQresultErrorMessage(r), code ? code : "", e.write};
      } else if (status == PGRES_TUPLES_OK && e.rows && !failure) {
        rows = to_rows(r);
      } else if (status == PGRES_TUPLES_OK && e.into && !failure) {
        *e.into = to_rows(r);
      } else if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK &&
                 status != PGRES_PIPELINE_ABORTED && status != PGRES_FATAL_ERROR) {
        PQclear(r);
        throw Broken(std::string("unexpected answer: ") + PQresStatus(status));
      }
      PQclear(r);
      // Each statement's answer ends with a null result.
      if (PGresult* end = PQgetResult(conn_)) {
        PQclear(end);
        throw Broken("more than one answer to a statement");
      }
    }
    return failure;
  }

  [[noreturn]] static void throw_failure(const Failure& f) {
    if (f.state == "40P01" || f.state == "40001") throw Conflict(f.message);
    if (f.state.starts_with("08")) throw Broken(f.message);
    throw HeldBackFailure(f.message, f.write);
  }

  const std::string& statement(std::string_view sql) {
    auto it = statements_.find(sql);
    if (it != statements_.end()) return it->second;
    std::string name = "w" + std::to_string(statements_.size());
    // Prepared in the pipeline too: its answer comes before the statement's.
    if (PQsendPrepare(conn_, name.c_str(), numbered_placeholders(sql).c_str(), 0, nullptr) != 1)
      throw Broken(PQerrorMessage(conn_));
    expected_.push_back({write_of_prepare_, false});
    prepared_now_ = true;
    return statements_.emplace(std::string(sql), std::move(name)).first->second;
  }

 public:
  // The write a failed PREPARE is put down to: the one whose statement needed it.
  std::size_t write_of_prepare_ = 0;

 private:
  PGconn* conn_;
  std::deque<Expected> expected_;
  bool prepared_now_ = false;
  std::map<std::string, std::string, std::less<>> statements_;
};

Rows to_rows(PGresult* r) {
  Rows out;
  const int n = PQntuples(r), columns = PQnfields(r);
  out.rows_.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    std::vector<Value> cells;
    cells.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      if (PQgetisnull(r, i, c)) {
        cells.emplace_back(nullptr);
        continue;
      }
      const char* v = PQgetvalue(r, i, c);
      const auto size = static_cast<std::size_t>(PQgetlength(r, i, c));
      switch (PQftype(r, c)) {
        case 20:    // int8
        case 21:    // int2
        case 23: {  // int4
          std::int64_t x = 0;
          std::from_chars(v, v + size, x);
          cells.emplace_back(x);
          break;
        }
        case 700:   // float4
        case 701:   // float8
        case 1700:  // numeric
          cells.emplace_back(std::strtod(v, nullptr));
          break;
        default:
          cells.emplace_back(std::string(v, size));
      }
    }
    out.rows_.push_back(std::move(cells));
  }
  return out;
}

// A statement for many reads of one statement at once: each read's parameters one element of
// an array per parameter, the statement run for each element in turn (a lateral join, so that
// its ORDER BY and LIMIT hold per read), its rows marked with the read's position (first
// column, from 1). The server starts the statement once instead of once a read, most of its
// cost for the small lookups of the requests.
struct ManyReads {
  std::string sql;
  std::vector<std::string> arrays;  // the array literals, one a parameter
};

// An element of an array literal: a text in double quotes, '\' before '"' and '\'.
void append_element(std::string& out, const Value& v) {
  if (std::holds_alternative<std::nullptr_t>(v)) {
    out += "NULL";
  } else if (auto* i = std::get_if<std::int64_t>(&v)) {
    out += std::to_string(*i);
  } else if (auto* d = std::get_if<double>(&v)) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, *d);
    out.append(buf, r.ptr);
  } else {
    out.push_back('"');
    for (char c : std::get<std::string>(v)) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
}

// The reads share their statement and the kind of each parameter (see PgReader::run); their
// first says what type each array is. None for a statement without parameters.
template <class Job>
std::optional<ManyReads> many_reads(const std::string& sql, const std::vector<Job*>& jobs) {
  const std::vector<Param>& first = jobs.front()->params;
  const std::size_t n = first.size();
  if (n == 0) return std::nullopt;
  ManyReads out;
  out.arrays.reserve(n);
  std::string unnest, columns;
  for (std::size_t k = 0; k < n; ++k) {
    const std::string i = std::to_string(k + 1);
    const Value& v = first[k].value;
    const char* type = std::holds_alternative<std::int64_t>(v) ? "bigint[]"
                       : std::holds_alternative<double>(v)     ? "float8[]"
                                                               : "text[]";
    unnest += (k ? ", CAST($" : "CAST($") + i + " AS " + type + ")";
    columns += "p" + i + ", ";
    std::string array = "{";
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      if (j) array.push_back(',');
      append_element(array, jobs[j]->params[k].value);
    }
    array.push_back('}');
    out.arrays.push_back(std::move(array));
  }
  // The k-th "?" becomes the k-th column of the read's element.
  const std::string body = numbered_placeholders(sql, "batch_of_reads.p");
  // Names no statement of the service uses, so that none of its own hides them.
  out.sql = "SELECT batch_of_reads.read_no, read_rows.* FROM unnest(" + unnest +
            ") WITH ORDINALITY AS batch_of_reads(" + columns + "read_no) CROSS JOIN LATERAL (" +
            body + ") read_rows";
  return out;
}

// One read a request asked for, and its answer once it is there.
struct ReadJob {
  std::string sql;
  std::vector<Param> params;
  Store::ReadDone done;
  std::chrono::steady_clock::time_point queued;
  Rows rows;
  std::exception_ptr error;
  bool answered = false;
};

// What goes as one statement: one read, or several of one statement as ManyReads.
struct ReadUnit {
  std::vector<ReadJob*> jobs;
  std::optional<ManyReads> many;
  // The statement it sends.
  const std::string& sql() const { return many ? many->sql : jobs.front()->sql; }
};

// The reads as statements: those of one statement and kinds of parameters (a number, a text)
// as one ManyReads, unless that statement is `single_only`; in the order they first come.
std::vector<ReadUnit> read_units(std::vector<ReadJob>& jobs,
                                 const std::set<std::string, std::less<>>& single_only) {
  std::vector<ReadUnit> units;
  std::map<std::string, std::size_t, std::less<>> unit_of;
  std::string key;
  for (ReadJob& job : jobs) {
    key = job.sql;
    key.push_back('\0');
    for (const Param& p : job.params) key.push_back(static_cast<char>('0' + p.value.index()));
    auto [at, fresh] = unit_of.try_emplace(key, units.size());
    if (fresh) units.push_back({{}, std::nullopt});
    units[at->second].jobs.push_back(&job);
  }
  std::vector<ReadUnit> sent;
  sent.reserve(jobs.size());
  for (ReadUnit& unit : units) {
    if (unit.jobs.size() > 1 && !single_only.contains(unit.jobs.front()->sql))
      unit.many = many_reads(unit.jobs.front()->sql, unit.jobs);
    if (unit.many) {
      sent.push_back(std::move(unit));
    } else {
      for (ReadJob* job : unit.jobs) sent.push_back({{job}, std::nullopt});
    }
  }
  return sent;
}

// The rows of a ManyReads to the reads they belong to, without the first column.
void share_out(PGresult* r, const std::vector<ReadJob*>& jobs) {
  Rows all = to_rows(r);
  for (auto& row : all.rows_) {
    const auto* read_no = row.empty() ? nullptr : std::get_if<std::int64_t>(&row.front());
    if (!read_no || *read_no < 1 || static_cast<std::size_t>(*read_no) > jobs.size())
      throw Broken("a row of no read");
    const auto at = static_cast<std::size_t>(*read_no - 1);
    row.erase(row.begin());
    jobs[at]->rows.rows_.push_back(std::move(row));
  }
}

// The reads' statements prepared on one connection, by their SQL.
class ReadStatements {
 public:
  explicit ReadStatements(const char* prefix) : prefix_(prefix) {}
  // Sends the statement of `unit`, prepared first (`prepared` then) when it is not yet. False
  // when libpq would not take it.
  bool send(PGconn* conn, const ReadUnit& unit, bool& prepared) {
    const std::string& sql = unit.sql();
    auto it = names_.find(sql);
    prepared = it == names_.end();
    if (prepared) {
      std::string name = prefix_ + std::to_string(next_++);
      if (PQsendPrepare(conn, name.c_str(), numbered_placeholders(sql).c_str(), 0, nullptr) != 1)
        return false;
      it = names_.emplace(sql, std::move(name)).first;
    }
    if (unit.many) {
      std::vector<const char*> values;
      values.reserve(unit.many->arrays.size());
      for (const std::string& a : unit.many->arrays) values.push_back(a.c_str());
      return PQsendQueryPrepared(conn, it->second.c_str(), static_cast<int>(values.size()),
                                 values.data(), nullptr, nullptr, 0) == 1;
    }
    const TextParams text(unit.jobs.front()->params);
    return PQsendQueryPrepared(conn, it->second.c_str(), static_cast<int>(text.values.size()),
                               text.values.data(), nullptr, nullptr, 0) == 1;
  }
  // Not there on the server (its PREPARE failed or was not run).
  void forget(std::string_view sql) {
    if (auto it = names_.find(sql); it != names_.end()) names_.erase(it);
  }
  void clear() { names_.clear(); }

 private:
  std::string prefix_;
  std::map<std::string, std::string, std::less<>> names_;
  std::size_t next_ = 0;
};

// Single-statement reads of many requests, sent together over one connection in pipeline
// mode: the batch costs one round trip, and the server takes all of its statements in one
// wake-up. Reads of one statement go as one (ManyReads). They run as one implicit transaction,
// so a statement that fails stops those after it; those are sent again, each read alone with
// a sync of its own, so that one failing fails alone.
class PgReader {
 public:
  explicit PgReader(const std::string& uri) : conn_(connect(uri, true)) {
    if (PQenterPipelineMode(conn_) != 1) {
      std::string msg = PQerrorMessage(conn_);
      PQfinish(conn_);
      throw DbError("cannot read from the PostgreSQL database: " + msg);
    }
  }
  ~PgReader() { PQfinish(conn_); }
  PgReader(const PgReader&) = delete;
  PgReader& operator=(const PgReader&) = delete;

  using Job = ReadJob;

  // Answers every job of the batch. Throws Broken when the connection failed; the jobs it
  // answered before are `answered`.
  void run(std::vector<Job>& jobs) {
    const std::vector<Unit> sent = read_units(jobs, single_only_);
    const std::vector<Job*> stopped = send(sent, false);
    if (stopped.empty()) return;
    std::vector<Unit> alone;
    alone.reserve(stopped.size());
    for (Job* job : stopped) alone.push_back({{job}, std::nullopt});
    send(alone, true);
  }

 private:
  using Unit = ReadUnit;

  // Sends the units and reads their answers: with one sync after the last, or a sync after
  // each. Answers those that were stopped by another's failure only with one sync, and those
  // of a ManyReads that failed never: they are returned to be sent again, each alone.
  std::vector<Job*> send(const std::vector<Unit>& units, bool sync_each) {
    std::vector<bool> prepared(units.size(), false);
    for (std::size_t i = 0; i < units.size(); ++i) {
      bool fresh = false;
      if (!statements_.send(conn_, units[i], fresh)) throw Broken(PQerrorMessage(conn_));
      prepared[i] = fresh;
      if ((sync_each || i + 1 == units.size()) && PQpipelineSync(conn_) != 1)
        throw Broken(PQerrorMessage(conn_));
    }
    if (PQflush(conn_) != 0) throw Broken(PQerrorMessage(conn_));
    std::vector<Job*> stopped;
    for (std::size_t i = 0; i < units.size(); ++i) {
      const Unit& unit = units[i];
      const std::string& sql = unit.sql();
      std::string failure;
      bool aborted = false;
      if (prepared[i]) {
        PGresult* r = next_result();
        const ExecStatusType status = PQresultStatus(r);
        if (status == PGRES_PIPELINE_ABORTED)
          aborted = true;
        else if (status != PGRES_COMMAND_OK)
          failure = PQresultErrorMessage(r);
        PQclear(r);
        end_of_answer();
        // Not there on the server: prepared again when next asked for.
        if (aborted || !failure.empty()) statements_.forget(sql);
        // A statement that cannot be run for many reads at once is not tried so again.
        if (unit.many && !failure.empty()) single_only_.insert(unit.jobs.front()->sql);
      }
      PGresult* r = next_result();
      const ExecStatusType status = PQresultStatus(r);
      if (status == PGRES_TUPLES_OK) {
        if (unit.many)
          share_out(r, unit.jobs);
        else
          unit.jobs.front()->rows = to_rows(r);
      } else if (status == PGRES_FATAL_ERROR) {
        if (failure.empty()) failure = PQresultErrorMessage(r);
      } else if (status == PGRES_PIPELINE_ABORTED) {
        if (failure.empty()) aborted = true;
      } else {
        PQclear(r);
        throw Broken(std::string("unexpected answer: ") + PQresStatus(status));
      }
      PQclear(r);
      end_of_answer();
      if (sync_each || i + 1 == units.size()) {
        PGresult* sync = next_result();
        const bool synced = PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
        PQclear(sync);
        if (!synced) throw Broken("no answer to the sync");
      }
      // Which of a ManyReads failed is not known: each is asked again alone.
      if (unit.many && (aborted || !failure.empty())) {
        stopped.insert(stopped.end(), unit.jobs.begin(), unit.jobs.end());
        continue;
      }
      Job& job = *unit.jobs.front();
      if (!failure.empty()) {
        job.error = std::make_exception_ptr(DbError(failure));
      } else if (aborted && !sync_each) {
        stopped.push_back(&job);
        continue;
      } else if (aborted) {
        job.error = std::make_exception_ptr(DbError("the statement was not run"));
      }
      for (Job* done : unit.jobs) done->answered = true;
    }
    return stopped;
  }

  PGresult* next_result() {
    PGresult* r = PQgetResult(conn_);
    if (!r) throw Broken(PQerrorMessage(conn_));
    return r;
  }
  // Each statement's answer ends with a null result.
  void end_of_answer() {
    if (PGresult* more = PQgetResult(conn_)) {
      PQclear(more);
      throw Broken("more than one answer to a statement");
    }
  }

  PGconn* conn_ = nullptr;
  ReadStatements statements_{"r"};
  std::set<std::string, std::less<>> single_only_;
};

// The reads asked for on one network thread, over a connection of the thread's own that its
// event loop drives: sent as soon as they are asked for (those of one turn of the loop
// together, without waiting for the answers of the last), and answered on that thread, with no
// other thread in between. All but the plain path goes to the store's reader threads
// (`hand_off`), which fail a failing read alone: the reads of a batch in which a statement
// failed or the connection broke, and those that come while the connection opens or waits on
// a read that has taken long.
class LoopReader final : public EventLoop::Local {
 public:
  using Jobs = std::vector<ReadJob>;
  using HandOff = std::function<void(Jobs)>;

  // `connections` counts the loops' connections of the store: past `most`, this loop has none
  // and leaves every read to the store's readers.
  LoopReader(std::string uri, asio::io_context& io, HandOff hand_off,
             std::atomic<unsigned>& connections, unsigned most)
      : uri_(std::move(uri)), io_(io), socket_(io), hand_off_(std::move(hand_off)) {
    if (connections.fetch_add(1) < most)
      connections_ = &connections;
    else
      connections.fetch_sub(1);
  }
  ~LoopReader() override {
    Jobs left = take_unanswered();
    close();
    if (connections_) connections_->fetch_sub(1);
    if (!left.empty()) hand_off_(std::move(left));
  }
  LoopReader(const LoopReader&) = delete;
  LoopReader& operator=(const LoopReader&) = delete;

  // Takes the read (moving from `job`), or leaves it to the store's readers.
  bool take(ReadJob& job) {
    if (!connections_) return false;
    if (state_ == State::closed) open();
    if (state_ != State::ready) return false;
    if (!sent_.empty() && Clock::now() - sent_.front()->sent > kHeldUpAfter) return false;
    unsent_.push_back(std::move(job));
    if (unsent_.size() == 1)
      asio::post(io_, [this, gen = gen_] {
        if (gen == gen_) send();
      });
    return true;
  }

 private:
  using Clock = std::chrono::steady_clock;
  // A read waiting this long for its answer keeps the reads that come after it off this
  // connection, which answers in order.
  static constexpr auto kHeldUpAfter = std::chrono::milliseconds(2);
  // After a failure to connect or a broken connection, the next try is this far off.
  static constexpr auto kReopenAfter = std::chrono::seconds(1);

  enum class State { closed, opening, ready };
  // What the next result of a batch answers.
  enum class Step { prepare, prepare_end, result, result_end, sync };
  struct Batch {
    Jobs jobs;
    std::vector<ReadUnit> units;  // pointing into jobs
    std::vector<bool> prepared;   // the unit's statement prepared in this batch, first
    Clock::time_point sent;
    std::size_t at = 0;  // the unit whose answer comes next
    Step step = Step::result;
    bool failed = false;
  };

  void open() {
    if (Clock::now() < reopen_at_) return;
    const ConnectParams params(uri_, true);
    conn_ = PQconnectStartParams(params.keys, params.values.data(), 1);
    if (!conn_ || PQstatus(conn_) == CONNECTION_BAD) return failed_to_open();
    state_ = State::opening;
    // Before the first poll, as if it had asked to wait until the socket takes bytes.
    poll_open(PGRES_POLLING_WRITING);
  }

  void poll_open(PostgresPollingStatusType last) {
    // The socket may change from one step to the next.
    boost::system::error_code ec;
    if (socket_.is_open()) socket_.release();
    socket_.assign(PQsocket(conn_), ec);
    if (ec) return failed_to_open();
    const auto wait = last == PGRES_POLLING_READING ? asio::posix::descriptor_base::wait_read
                                                    : asio::posix::descriptor_base::wait_write;
    on_socket(wait, [this](const auto& error) {
      if (error) return failed_to_open();
      switch (PQconnectPoll(conn_)) {
        case PGRES_POLLING_OK:
          if (PQsetnonblocking(conn_, 1) != 0 || PQenterPipelineMode(conn_) != 1)
            return failed_to_open();
          state_ = State::ready;
          return;
        case PGRES_POLLING_READING:
          return poll_open(PGRES_POLLING_READING);
        case PGRES_POLLING_FAILED:
          return failed_to_open();
        default:
          return poll_open(PGRES_POLLING_WRITING);
      }
    });
  }

  void failed_to_open() {
    close();
    reopen_at_ = Clock::now() + kReopenAfter;
  }

  void send() {
    if (unsent_.empty()) return;
    auto batch = std::make_unique<Batch>();
    batch->jobs = std::exchange(unsent_, {});
    batch->units = read_units(batch->jobs, single_only_);
    batch->prepared.assign(batch->units.size(), false);
    Batch& b = *batch;
    sent_.push_back(std::move(batch));
    for (std::size_t i = 0; i < b.units.size(); ++i) {
      bool fresh = false;
      if (!statements_.send(conn_, b.units[i], fresh)) return broken();
      b.prepared[i] = fresh;
    }
    if (PQpipelineSync(conn_) != 1) return broken();
    b.step = b.prepared.front() ? Step::prepare : Step::result;
    b.sent = Clock::now();
    flush();
    wait_for_answers();
  }

  // Calls `then` with the socket's error once it is ready for `what`, unless the connection it
  // waited for is gone by then.
  template <class Then>
  void on_socket(asio::posix::descriptor_base::wait_type what, Then then) {
    socket_.async_wait(
        what, [this, gen = gen_, then = std::move(then)](const boost::system::error_code& error) {
          if (gen == gen_) then(error);
        });
  }

  // Waits for the socket to be ready for `what` and goes on with `next`, unless such a wait is
  // under way already (`waiting`).
  template <class Next>
  void wait_once(asio::posix::descriptor_base::wait_type what, bool& waiting, Next next) {
    if (waiting) return;
    waiting = true;
    on_socket(what, [this, &waiting, next = std::move(next)](const auto& error) {
      waiting = false;
      if (error) return broken();
      next();
    });
  }

  // Sends what libpq holds; what the socket does not take yet goes once it does.
  void flush() {
    const int left = PQflush(conn_);
    if (left < 0) return broken();
    if (left > 0)
      wait_once(asio::posix::descriptor_base::wait_write, writing_, [this] { flush(); });
  }

  void wait_for_answers() {
    if (sent_.empty() || state_ != State::ready) return;
    wait_once(asio::posix::descriptor_base::wait_read, reading_, [this] { read_answers(); });
  }

  void read_answers() {
    if (PQconsumeInput(conn_) != 1) return broken();
    {
      // The answers of one read go to the loop together.
      HandBackBatch together;
      while (!sent_.empty() && PQisBusy(conn_) == 0)
        if (!take_result()) return broken();
    }
    // The server may have been waiting for its answers to be read before it takes more.
    if (PQflush(conn_) < 0) return broken();
    wait_for_answers();
  }

  // The next result of the oldest batch: false when it is not what the connection should
  // answer (then nothing on it can be trusted).
  bool take_result() {
    Batch& b = *sent_.front();
    PGresult* r = PQgetResult(conn_);
    switch (b.step) {
      case Step::prepare:
      case Step::result: {
        if (!r) return false;
        const ExecStatusType status = PQresultStatus(r);
        const ReadUnit& unit = b.units[b.at];
        const std::string& sql = unit.sql();
        bool ok = false;
        if (b.step == Step::prepare) {
          ok = status == PGRES_COMMAND_OK;
          if (!ok) {
            statements_.forget(sql);
            // A statement that cannot be run for many reads at once is not tried so again.
            if (unit.many && status == PGRES_FATAL_ERROR)
              single_only_.insert(unit.jobs.front()->sql);
          }
        } else if (status == PGRES_TUPLES_OK) {
          ok = true;
          if (!b.failed) {
            try {
              if (unit.many)
                share_out(r, unit.jobs);
              else
                unit.jobs.front()->rows = to_rows(r);
            } catch (const Broken&) {
              PQclear(r);
              return false;
            }
            for (ReadJob* job : unit.jobs) {
              job->answered = true;
              job->done(nullptr, std::move(job->rows));
            }
          }
        } else if (status != PGRES_FATAL_ERROR && status != PGRES_PIPELINE_ABORTED) {
          PQclear(r);
          return false;
        }
        PQclear(r);
        if (!ok) b.failed = true;
        b.step = b.step == Step::prepare ? Step::prepare_end : Step::result_end;
        return true;
      }
      case Step::prepare_end:
      case Step::result_end:
        // Each statement's answer ends with a null result.
        if (r) {
          PQclear(r);
          return false;
        }
        if (b.step == Step::prepare_end) {
          b.step = Step::result;
        } else if (++b.at == b.units.size()) {
          b.step = Step::sync;
        } else {
          b.step = b.prepared[b.at] ? Step::prepare : Step::result;
        }
        return true;
      case Step::sync: {
        if (!r) return false;
        const bool synced = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
        PQclear(r);
        if (!synced) return false;
        Jobs left;
        if (b.failed)
          for (ReadJob& job : b.jobs)
            if (!job.answered) left.push_back(std::move(job));
        sent_.pop_front();
        if (!left.empty()) hand_off_(std::move(left));
        return true;
      }
    }
    return false;
  }

  // Every read not answered yet, for the store's readers.
  Jobs take_unanswered() {
    Jobs left;
    for (auto& b : sent_)
      for (ReadJob& job : b->jobs)
        if (!job.answered) {
          job.rows = Rows{};  // a ManyReads may have shared out part of its rows
          left.push_back(std::move(job));
        }
    for (ReadJob& job : unsent_) left.push_back(std::move(job));
    unsent_.clear();
    return left;
  }

  void broken() {
    Jobs left = take_unanswered();
    close();
    reopen_at_ = Clock::now() + kReopenAfter;
    if (!left.empty()) hand_off_(std::move(left));
  }

  void close() {
    ++gen_;  // the handlers still to come are of the connection that was
    if (socket_.is_open()) socket_.release();  // libpq closes its socket itself
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
    state_ = State::closed;
    reading_ = writing_ = false;
    sent_.clear();
    statements_.clear();
  }

  std::string uri_;
  asio::io_context& io_;
  asio::posix::stream_descriptor socket_;
  HandOff hand_off_;
  std::atomic<unsigned>* connections_ = nullptr;  // null: no connection of its own
  PGconn* conn_ = nullptr;
  State state_ = State::closed;
  std::uint64_t gen_ = 0;
  bool reading_ = false;
  bool writing_ = false;
  Clock::time_point reopen_at_{};
  Jobs unsent_;
  std::deque<std::unique_ptr<Batch>> sent_;
  ReadStatements statements_{"l"};
  std::set<std::string, std::less<>> single_only_;
};

class PgWriteTx : public Tx {
 public:
  explicit PgWriteTx(PgWriter& w) : w_(w) {}
  Rows query_with(std::string_view sql, Params params) override {
    check_storable(params);
    w_.write_of_prepare_ = write_;
    return w_.query(sql, params, write_);
  }
  void run_with(std::string_view sql, Params params) override {
    check_storable(params);
    w_.write_of_prepare_ = write_;
    w_.send(sql, params, write_);
  }
  std::shared_ptr<const Rows> query_at_commit(std::string_view sql, Params params) override {
    check_storable(params);
    w_.write_of_prepare_ = write_;
    // Kept here too, for the answer to land in, should the caller let go of it.
    auto rows = at_commit_.emplace_back(std::make_shared<Rows>());
    w_.send(sql, params, write_, rows.get());
    return rows;
  }

 private:
  PgWriter& w_;
  std::vector<std::shared_ptr<Rows>> at_commit_;
};

class PgTx : public Tx {
 public:
  PgTx(PgConnection& c, pqxx::transaction_base& t) : c_(c), t_(t) {}

  Rows query_with(std::string_view sql, Params params) override {
    check_storable(params);
    const std::string& name = c_.statement(sql);
    const TextParams text(params);
    pqxx::result r;
    try {
      r = t_.exec_prepared(name, pqxx::prepare::make_dynamic_params(text.values));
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
      : uri_(uri),
        pool_(std::max(1u, options.max_connections),
              [this] { return std::make_unique<PgConnection>(uri_); }),
        // Writes commit one group at a time, on one thread.
        writers_(kWriters, [this] { return std::make_unique<PgWriter>(uri_); }) {
    pool_.acquire();  // fails here, at start, when the database cannot be reached
    // The first write then does not wait for a connection to open.
    writers_.acquire();
    for (unsigned i = 0; i < readers(); ++i) readers_.emplace_back([this, i] { read_loop(i); });
  }
  ~PgStore() override {
    finish_writes();
    {
      std::lock_guard lock(reads_mutex_);
      closing_ = true;
    }
    reads_cv_.notify_all();
    helpers_cv_.notify_all();
    for (auto& t : readers_) t.join();
  }

  bool reads_at_once() const override { return false; }

  void queue_read(std::string_view sql, std::vector<Param>&& params, ReadDone&& done) override {
    check_storable(params);
    ReadJob job{
        std::string(sql), std::move(params), std::move(done), std::chrono::steady_clock::now(), {},
        nullptr};
    // The loops end before the store does (the server goes first), and with them what the
    // store kept on them.
    if (EventLoop* loop = EventLoop::current()) {
      auto& here = loop->local<LoopReader>(this, [&] {
        return std::make_unique<LoopReader>(
            uri_, loop->io(), [this](LoopReader::Jobs jobs) { share(std::move(jobs)); },
            loop_connections_, kLoopConnections);
      });
      if (here.take(job)) return;
    }
    {
      std::lock_guard lock(reads_mutex_);
      if (closing_) throw DbError("the store is closing");
    }
    LoopReader::Jobs one;
    one.push_back(std::move(job));
    share(std::move(one));
  }

  Engine engine() const override { return Engine::postgresql; }

  Rows read_with(std::string_view sql, Params params) override {
    // One statement in autocommit sees one snapshot; no BEGIN and COMMIT round trips.
    auto c = pool_.acquire();
    try {
      pqxx::nontransaction t(c->conn());
      PgTx tx(*c, t);
      return tx.query_with(sql, params);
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
    if (write) return transact_write(work);
    for (int attempt = 1;; ++attempt) {
      auto c = pool_.acquire();
      try {
        {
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

  void transact_write(const std::function<void(Tx&)>& work) {
    for (int attempt = 1;; ++attempt) {
      auto c = writers_.acquire();
      try {
        c->begin();
        PgWriteTx tx(*c);
        work(tx);
        c->commit();
        return;
      } catch (const Broken&) {
        c.discard();
        throw;
      } catch (const Conflict&) {
        if (!c->roll_back()) c.discard();
        if (attempt == kAttempts) throw;
      } catch (...) {
        if (!c->roll_back()) c.discard();
        throw;
      }
      std::this_thread::sleep_for(
          std::chrono::milliseconds(attempt * 5));  // back off before trying again
    }
  }

 private:
  static constexpr int kAttempts = 5;
  static constexpr unsigned kWriters = 1;
  // Threads that send the queued reads, each over a connection of its own, and the most
  // reads one of them sends at once. The first sends every read it finds; reader i helps once
  // the oldest read has waited i times kHelpAfter (the first busy with a slow statement, or
  // its batch out while the next piles up). A batch costs the server about as much as one
  // read: helping at once spends the server's time on small batches, helping late leaves the
  // reads queued behind one connection's round trips.
  static unsigned readers() { return std::clamp(std::thread::hardware_concurrency() / 4, 2u, 8u); }
  static constexpr std::size_t kMaxBatch = 64;
  // The most network threads that read over a connection of their own, so that a service on
  // a machine of many processors does not take all of a server's connections.
  static constexpr unsigned kLoopConnections = 16;
  static constexpr std::chrono::microseconds kHelpAfter{50};

  // Queues reads for the reader threads; once the store closes, answers them with an error.
  void share(std::vector<ReadJob> jobs) {
    bool first = false;
    {
      std::lock_guard lock(reads_mutex_);
      if (!closing_) {
        first = reads_.empty();
        for (ReadJob& job : jobs) reads_.push_back(std::move(job));
        jobs.clear();
      }
    }
    if (!jobs.empty()) {
      const auto closing = std::make_exception_ptr(DbError("the store is closing"));
      for (ReadJob& job : jobs) job.done(closing, Rows{});
      return;
    }
    reads_cv_.notify_one();
    // The helpers start counting how long it waits.
    if (first) helpers_cv_.notify_all();
  }

  // Waits, under `lock`, until reader `index` has reads to send or the store closes.
  void wait_for_reads(std::unique_lock<std::mutex>& lock, unsigned index) {
    if (index == 0) return reads_cv_.wait(lock, [&] { return !reads_.empty() || closing_; });
    const auto after = kHelpAfter * index;
    while (!closing_) {
      if (reads_.empty()) {
        helpers_cv_.wait(lock);
        continue;
      }
      const auto due = reads_.front().queued + after;
      if (std::chrono::steady_clock::now() >= due) return;
      helpers_cv_.wait_until(lock, due);
    }
  }

  void read_loop(unsigned index) {
    std::unique_ptr<PgReader> reader;
    std::vector<PgReader::Job> batch;
    for (;;) {
      {
        std::unique_lock lock(reads_mutex_);
        wait_for_reads(lock, index);
        if (reads_.empty()) return;
        const std::size_t n = std::min(kMaxBatch, reads_.size());
        for (std::size_t i = 0; i < n; ++i) {
          batch.push_back(std::move(reads_.front()));
          reads_.pop_front();
        }
      }
      try {
        if (!reader) reader = std::make_unique<PgReader>(uri_);
        reader->run(batch);
      } catch (...) {
        // The connection is in an unknown state: a new one for the next batch.
        reader.reset();
        for (auto& job : batch)
          if (!job.answered) job.error = std::current_exception();
      }
      answer([answered = std::move(batch)]() mutable {
        for (auto& job : answered) job.done(job.error, std::move(job.rows));
      });
      batch.clear();
    }
  }

  std::string uri_;
  Pool<PgConnection> pool_;
  Pool<PgWriter> writers_;
  std::mutex reads_mutex_;
  std::condition_variable reads_cv_;    // the first reader's
  std::condition_variable helpers_cv_;  // the others'
  std::deque<PgReader::Job> reads_;
  bool closing_ = false;
  std::atomic<unsigned> loop_connections_{0};
  std::vector<std::thread> readers_;  // last: they use everything above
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
