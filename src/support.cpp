/*
 * Builds support requests and hands them to request_util: the summary goes as a GET, the others as
 * POSTs through one helper. The public functions check and trim their input in plain code before
 * they return an awaitable, so bad input throws at the call itself, not at the co_await. Creating
 * a ticket can also attach the end of the newest log, which is read in a blocking job just before
 * sending.
 */
#include "support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "command_types.hpp"
#include "platform/platform.hpp"
#include "request_util.hpp"
#include "runtime.hpp"
#include "safe_file.hpp"
#include "text.hpp"
#include "unicode_space.hpp"
#include "unique_fd.hpp"

namespace kestrune::support {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::string trimmed(const std::string& s) {
  return std::string(unicode_space::trim(s));
}

// "app.LOG" counts; "app.log.1" does not, nor does ".log", whose only dot is the leading one.
bool has_log_extension(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return text::ascii_lower(std::string_view(name).substr(dot + 1)) == "log";
}

}  // namespace

// Takes its arguments by value: an asio awaitable starts only when awaited, when references to the
// caller's temporaries could already dangle.
asio::awaitable<json> call(std::string path, json body) {
  co_return co_await request_util::request("POST", std::move(path), std::move(body));
}

// The length limit applies after trimming. The characters let through need no escaping, which is
// why ticket_detail can put the id straight into a query string.
std::string checked_ticket_id(const std::string& raw) {
  std::string id = trimmed(raw);
  bool ok = !id.empty() && id.size() <= 64;
  for (char c : id)
    // Plain ASCII ranges: isalnum would follow the locale the toolkit sets.
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-'))
      ok = false;
  if (!ok) throw commands::CommandError("Invalid ticket id");
  return id;
}

// Picks the log with the latest modification time, compared down to the nanosecond, and returns
// its end as valid UTF-8. No work directory, no log or a failed read gives nothing.
std::optional<std::string> recent_log_tail() {
  const char* work = std::getenv("APP_WORK_DIR");
  if (!work || !text::valid_utf8(work)) return std::nullopt;
  const fs::path logs = fs::path(work) / "logs";
  std::error_code ec;
  fs::directory_iterator it(logs, ec);
  if (ec) return std::nullopt;
  std::optional<fs::path> newest;
  timespec newest_time{};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A listing error ends the scan, but the newest log found so far is still used.
    if (ec) break;
    const fs::path p = it->path();
    if (!has_log_extension(p.filename().string())) continue;
    // lstat dates a link by its own time, not by that of the file it points to.
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    const timespec t = st.st_mtim;
    // Equal times: the later entry in the listing wins.
    if (!newest || t.tv_sec > newest_time.tv_sec ||
        (t.tv_sec == newest_time.tv_sec && t.tv_nsec >= newest_time.tv_nsec)) {
      newest = p;
      newest_time = t;
    }
  }
  if (!newest) return std::nullopt;

  // Only a log file itself: a link planted among the logs would send the file it points
  // to along with the ticket, and a FIFO would hang the request.
  int err = 0;
  const unique_fd file = safe_file::open_regular(newest->c_str(), err, false);
  const int fd = file.get();
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A file 100 bytes longer than kTailBytes is read from offset 100; one of exactly kTailBytes or
  // less, from 0.
  const off_t start = size >= kTailBytes ? static_cast<off_t>(size - kTailBytes) : 0;
  if (::lseek(fd, start, SEEK_SET) < 0) return std::nullopt;
  std::string bytes;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;  // a folder named *.log ends here (EISDIR)
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  // The start offset can fall inside a multi-byte character, so the bytes are made valid before
  // they go into JSON.
  std::string tail = text::utf8_lossy(bytes);
  // A cut file most likely starts mid-line, so "ror: x\nnext" becomes "next". At exactly
  // kTailBytes nothing was cut and the first line stays; a tail without a line feed is kept whole.
  if (size > kTailBytes)
    if (auto nl = tail.find('\n'); nl != std::string::npos) tail.erase(0, nl + 1);
  return tail;
}

// The email, message and subject are trimmed here; the language and the tail go in as given.
json ticket_body(const std::string& subject, const std::string& message,
                 const std::string& contact_email, const std::string& language,
                 const std::string& tail) {
  return json{{"category", "other"},
              {"clientApp", request_util::app_name()},
              {"clientVersion", KESTRUNE_VERSION},
              {"contactEmail", trimmed(contact_email)},
              {"language", language},
              {"message", trimmed(message)},
              {"messageTail", tail},
              {"os", platform::platform_id()},
              {"subject", trimmed(subject)}};
}

namespace {

// Owns its copy of the body, so the log can be read and filled in after create_ticket has
// returned. Without a readable log the tail is empty and the ticket is still sent.
asio::awaitable<json> create_ticket_task(json body, bool attach_log) {
  if (attach_log) {
    auto job = [] { return recent_log_tail(); };
    body["messageTail"] = (co_await runtime::spawn_blocking(job)).value_or("");
  }
  co_return co_await call("/private/support/create-ticket", std::move(body));
}

}  // namespace

asio::awaitable<json> summary() {
  return request_util::request("GET", "/private/support/summary", json::object());
}

asio::awaitable<json> tickets(std::optional<std::uint32_t> page) {
  // No page and page 0 both become 1, so `page` is dereferenced only when it holds a value.
  const std::uint32_t p = page.value_or(0) == 0 ? 1 : *page;
  return call("/private/support/tickets?page=" + std::to_string(p) + "&limit=20", json::object());
}

asio::awaitable<json> ticket_detail(const std::string& ticket_id) {
  return call("/private/support/detail?ticketId=" + checked_ticket_id(ticket_id), json::object());
}

asio::awaitable<json> create_ticket(const std::string& subject, const std::string& message,
                                    const std::string& contact_email, const std::string& language,
                                    bool attach_log) {
  // Tested after trimming, so a subject of spaces alone is refused before any log is read.
  if (trimmed(subject).empty() || trimmed(message).empty())
    throw commands::CommandError("Subject and message are required");
  return create_ticket_task(ticket_body(subject, message, contact_email, language, ""), attach_log);
}

asio::awaitable<json> reply(const std::string& ticket_id, const std::string& message) {
  // The id is checked before the message, so its error wins when both are bad.
  std::string id = checked_ticket_id(ticket_id);
  std::string text = trimmed(message);
  if (text.empty()) throw commands::CommandError("Message is required");
  return call("/private/support/append-message", json{{"message", text}, {"ticketId", id}});
}

asio::awaitable<json> close_ticket(const std::string& ticket_id) {
  return call("/private/support/update-status",
              json{{"status", "closed"}, {"ticketId", checked_ticket_id(ticket_id)}});
}

}  // namespace kestrune::support
