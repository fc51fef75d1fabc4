// The support screen's commands: tickets with the maker's support service, and the end of
// the newest log file to attach to a new ticket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace kestrune::support {

using nlohmann::json;

inline constexpr std::size_t kTailBytes = 24'576;

// The session-aware POST; a client failure is thrown with its text.
boost::asio::awaitable<json> call(std::string path, json body);

// The trimmed ticket id; throws "Invalid ticket id" unless it is 1 to 64 of A-Z a-z 0-9 _ -.
std::string checked_ticket_id(const std::string& raw);

// The last 24 KiB of the newest *.log file in $APP_WORK_DIR/logs, from its first whole
// line; none on any failure.
std::optional<std::string> recent_log_tail();

// The commands. They check their arguments before returning the task (throwing
// commands::CommandError), so a refused call never starts one.
boost::asio::awaitable<json> summary();
boost::asio::awaitable<json> tickets(std::optional<std::uint32_t> page);
boost::asio::awaitable<json> ticket_detail(const std::string& ticket_id);
boost::asio::awaitable<json> create_ticket(const std::string& subject, const std::string& message,
                                           const std::string& contact_email,
                                           const std::string& language, bool attach_log);
boost::asio::awaitable<json> reply(const std::string& ticket_id, const std::string& message);
boost::asio::awaitable<json> close_ticket(const std::string& ticket_id);

// The request body of a new ticket (keys in ascending order); for tests and create_ticket.
json ticket_body(const std::string& subject, const std::string& message,
                 const std::string& contact_email, const std::string& language,
                 const std::string& tail);

}  // namespace kestrune::support
