/*
 * Turns a JSON list of records into lines of the application log. The command parses and validates
 * the whole list during the call, then hands it to a coroutine that writes it on the blocking
 * pool. One malformed record therefore rejects the batch before anything is logged. Failures in
 * either stage leave as CommandError.
 */
#include "frontend_log.hpp"

#include <exception>

#include "init_log.hpp"
#include "json_args.hpp"
#include "runtime.hpp"

namespace kestrune::frontend_log {

using nlohmann::json;

// The match is case-sensitive, so "WARN" is logged as info.
spdlog::level::level_enum map_level(const std::string& level) {
  if (level == "error") return spdlog::level::err;
  if (level == "warn") return spdlog::level::warn;
  if (level == "debug") return spdlog::level::debug;
  if (level == "trace") return spdlog::level::trace;
  return spdlog::level::info;
}

std::string one_line(std::string message) {
  if (message.find_first_of("\r\n") == std::string::npos) return message;
  std::string out;
  out.reserve(message.size() + 8);
  for (std::size_t i = 0; i < message.size(); ++i) {
    char c = message[i];
    // CRLF counts as one break: "a\r\nb\rc" becomes a\nb\nc with literal backslashes. Left to the
    // log formatter, the CR would show up as a separate \r.
    if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') {
      out += "\\n";
      ++i;
    } else if (c == '\r' || c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

constexpr const char* kExpected =
    "a FrontendLogRecord (a map with level and message, or a sequence of 2 strings)";

std::string field(const json& record, const char* key) {
  // Keys other than the two requested are ignored.
  auto it = record.find(key);
  if (it == record.end()) throw json_args::ReadError(std::string("missing field `") + key + "`");
  return json_args::read_string(*it);
}

FrontendLogRecord read_record(const json& v) {
  if (v.is_object()) {
    FrontendLogRecord r;
    r.level = field(v, "level");
    r.message = field(v, "message");
    return r;
  }
  if (v.is_array()) {
    if (v.size() != 2)
      throw json_args::ReadError("invalid length " + std::to_string(v.size()) +
                                 ", expected a sequence of 2 strings");
    return {json_args::read_string(v[0]), json_args::read_string(v[1])};
  }
  throw json_args::ReadError(json_args::invalid_type(v, kExpected));
}

}  // namespace

std::vector<FrontendLogRecord> read_records(const json& v) {
  if (!v.is_array()) throw json_args::ReadError(json_args::invalid_type(v, "a sequence"));
  std::vector<FrontendLogRecord> out;
  out.reserve(v.size());
  for (const auto& r : v) out.push_back(read_record(r));
  return out;
}

void write_records(const std::vector<FrontendLogRecord>& records) {
  auto* logger = log::get();
  for (const auto& r : records) {
    auto level = map_level(r.level);
    // Before init the logger's level is off, so each record is skipped here, without the cost of
    // escaping.
    if (!logger->should_log(level)) continue;
    // The message is passed as an argument, not as the format string, so braces in it stay plain
    // text.
    logger->log(spdlog::source_loc{"frontend", 0, ""}, level, "{}", one_line(r.message));
  }
}

namespace {
// Takes the vector by value so that the coroutine frame owns it; a reference could dangle once
// command() returns.
boost::asio::awaitable<commands::Value> write_task(std::vector<FrontendLogRecord> records) {
  try {
    // `records` lives in this frame until the write is done.
    const std::vector<FrontendLogRecord>* list = &records;
    auto job = [list] { write_records(*list); };
    co_await runtime::spawn_blocking(job);
  } catch (const std::exception& e) {
    throw commands::CommandError(std::string("write_frontend_logs task failed: ") + e.what());
  }
  co_return nullptr;
}
}  // namespace

// Not a coroutine itself: bad arguments throw from the call, and `v` is not needed after it
// returns.
boost::asio::awaitable<commands::Value> command(const commands::ContextPtr&, const json& v) {
  std::vector<FrontendLogRecord> records;
  try {
    records = read_records(v);
  } catch (const json_args::ReadError& e) {
    throw commands::CommandError("invalid args `records` for command `write_frontend_logs`: " +
                                 std::string(e.what()));
  }
  return write_task(std::move(records));
}

}  // namespace kestrune::frontend_log
