// The sink for log records that the page forwards: each record becomes one line of the
// application log with "frontend" as its source.
#pragma once

#include <string>
#include <vector>

#include <spdlog/common.h>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "command_types.hpp"

namespace kestrune::frontend_log {

struct FrontendLogRecord {
  std::string level;
  std::string message;
};

// "error", "warn", "debug" and "trace" select those levels; anything else is info.
spdlog::level::level_enum map_level(const std::string& level);

// Every line break becomes the two characters backslash and n, so a record is one line.
std::string one_line(std::string message);

// Reads the `records` value: a sequence of {level, message} maps or [level, message] pairs.
// Throws json_args::ReadError with the reader's reason.
std::vector<FrontendLogRecord> read_records(const nlohmann::json& v);

// Writes the records into the log, in order, with source location "frontend":0.
void write_records(const std::vector<FrontendLogRecord>& records);

// The command: reads the `records` argument at once, then writes them on the blocking pool.
boost::asio::awaitable<commands::Value> command(const commands::ContextPtr& ctx,
                                                const nlohmann::json& records);

}  // namespace kestrune::frontend_log
