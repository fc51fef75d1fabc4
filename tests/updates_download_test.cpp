/*
 * Runs downloads against a real service process and against scripted servers, then checks the
 * answer, the events and the folder left on disk. Most tests go through download(), which calls
 * the command with an event log and hands back both results. The stall and size-limit tests call
 * download_to directly, because they set DownloadOptions and expect an exception in place of an
 * answer. Failure tests first put an older file at the target path and afterwards compare its
 * content and the folder listing. Each test builds its own server and temporary folder, so none
 * depends on another having run.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "runner_support.hpp"
#include "support/api_test_support.hpp"
#include "support/service_process.hpp"
#include "support/test_support.hpp"
#include "updates.hpp"

namespace kestrune::updates {
namespace {
using nlohmann::json;
using testing::ScriptedServer;
using Connection = ScriptedServer::Connection;
namespace fs = std::filesystem;

// The fixed seed gives the same bytes on each run, so a failed comparison can be repeated. Each
// character keeps the low eight bits of one 32-bit draw, so zero bytes and line ends occur in the
// content too.
std::string random_bytes(std::size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

using Event = testing::EventLog::Event;

struct Download {
  commands::Answer answer;
  std::vector<Event> events;
};

// The log lives just for this one call and is read after the command has answered, so the returned
// events belong to this download alone.
Download download(const std::string& url, const fs::path& path) {
  testing::EventLog log;
  auto answer =
      testing::call("download_file", {{"url", url}, {"path", path.string()}}, log.context());
  return {answer, log.all()};
}

// Keeps the events in their logged order, which the checks on rising byte counts and on the time
// between neighbours rely on.
std::vector<Event> named(const std::vector<Event>& events, const std::string& name) {
  std::vector<Event> out;
  for (const auto& e : events)
    if (e.name == name) out.push_back(e);
  return out;
}

// The raw reply of the service to one GET (head and body as sent), read to its end.
std::string raw_get(const std::string& base_url, const std::string& target) {
  // Takes the digits after the last colon, so a base address ending in ":8787" gives 8787. The
  // address must carry a port: without one the last colon is the scheme's, and std::stoi throws on
  // the slashes after it.
  const int port = std::stoi(base_url.substr(base_url.rfind(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("cannot open a socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  // A failed connect or a short send leaves the reply empty instead of throwing. The caller
  // notices because it then finds no blank line ending the head.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // "Connection: close" makes the server hang up after its reply, and that ends the receive
    // loop. On a connection kept alive, recv would go on waiting for more.
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the whole test process.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[65536];
      // Both an orderly close (0) and an error (-1) end the loop. A reply cut short by an error is
      // returned as it is, so the caller has to compare the content.
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

TEST(DownloadFile, StreamsAFileFromTheServiceWithProgress) {
  testing::ServiceProcess svc;
  // The size is 3145745 bytes, an odd number, so it can't be a whole number of even-sized buffers
  // and the last read or write is a partial one.
  const std::string content = random_bytes(3 * 1024 * 1024 + 17);
  testing::write_file(svc.files_dir() / "ffmpeg-linux-x64.zip", content);
  // The service's own reply, passed on in four parts 200 ms apart: a local transfer is over
  // long before the first event is due, and the pauses make the later parts worth one each.
  const std::string reply = raw_get(svc.url(), "/files/ffmpeg-linux-x64.zip?t=1700000000000");
  // The position of the blank line that ends the head. Adding 4 skips the "\r\n\r\n" itself, so
  // the body starts at head_end + 4.
  const std::size_t head_end = reply.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply.substr(0, head_end);
  ASSERT_EQ(reply.substr(head_end + 4), content);
  // Adding 1 after the rounded-down division keeps the split at four parts: 3145745 / 4 + 1 =
  // 786437, so three full parts leave 786434 bytes for the fourth. Without it one byte would be
  // left over for a fifth part.
  const std::size_t part = content.size() / 4 + 1;
  // The writer captures by reference, so reply, content and part must be declared before the relay
  // and outlive it.
  ScriptedServer relay([&](const Connection& c) {
    c.send_all(std::string_view(reply).substr(0, head_end + 4));
    for (std::size_t at = 0; at < content.size(); at += part) {
      if (at > 0) c.pause(200);
      c.send_all(std::string_view(content).substr(at, part));
    }
  });
  testing::TempDir dir;
  const fs::path target = dir.path() / "ffmpeg-linux-x64.zip";
  testing::write_file(target, "an older, longer archive that must be replaced entirely");

  auto r = download(relay.url() + "/files/ffmpeg-linux-x64.zip?t=1700000000000", target);
  ASSERT_TRUE(r.answer.ok) << r.answer.error;
  EXPECT_TRUE(r.answer.value.is_null());
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), 3u * 1024 * 1024 + 17);
  // The umask can be read only by setting it, so it is set to 0 and put back at once. It belongs
  // to the whole process: a file created by another thread between the two calls would get the
  // wrong permissions.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The file must have the mode of an ordinarily created one: with a umask of 022 that is 0644. A
  // private mode such as 0600, usual for temporary files, would fail here.
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print megabytes of binary data, as
  // EXPECT_EQ would.
  EXPECT_TRUE(testing::read_file(target) == content)
      << "the file's bytes differ from the served ones";

  ASSERT_FALSE(r.events.empty());
  const auto& last = r.events.back();
  EXPECT_EQ(last.name, kFinishedEvent);
  EXPECT_EQ(named(r.events, kFinishedEvent).size(), 1u);
  EXPECT_EQ(last.payload["filesize"], 3u * 1024 * 1024 + 17);
  EXPECT_EQ(last.payload["transfered"], 3u * 1024 * 1024 + 17);
  EXPECT_EQ(last.payload["percentage"], 100.0);
  EXPECT_GT(last.payload["transfer_rate"].get<double>(), 0.0);
  // The page receives the record with its keys in their declared order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : last.payload.items()) keys.push_back(k);
  // The order matters in this comparison: an object that sorts its keys would give filesize,
  // percentage, transfer_rate, transfered and fail.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"filesize", "transfered", "transfer_rate", "percentage"}));

  // Each part after the first brings an event; two could only merge if this process slept
  // through a whole pause.
  const auto progress = named(r.events, kProgressEvent);
  ASSERT_GE(progress.size(), 2u);
  // The first progress event must come before the transfer is complete, so a single burst of
  // events at the end doesn't pass.
  EXPECT_LT(progress.front().payload["transfered"].get<std::uint64_t>(), content.size());
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < progress.size(); ++i) {
    const auto& e = progress[i];
    // The count is cumulative, not the size of one chunk. If an event arrives after two relay
    // parts, t is 1572874 and the percentage checked below is 157287400 / 3145745, rounded down to
    // 50.
    auto t = e.payload["transfered"].get<std::uint64_t>();
    // Strictly greater, with seen starting at 0, so a repeated count fails and so does a first
    // event that reports no bytes.
    EXPECT_GT(t, seen);
    seen = t;
    EXPECT_EQ(e.payload["filesize"], 3u * 1024 * 1024 + 17);
    // A whole number derived from the bytes so far, rounded down.
    EXPECT_EQ(e.payload["percentage"].get<double>(),
              static_cast<double>(t * 100 / (3u * 1024 * 1024 + 17)));
    EXPECT_GT(e.payload["transfer_rate"].get<double>(), 0.0);
    // At least 100 ms apart (less a little for the time an event takes to arrive here).
    if (i > 0) {
      EXPECT_GE(e.at - progress[i - 1].at, std::chrono::milliseconds(90)) << "event " << i;
    }
  }
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  // directory_iterator gives names in no fixed order, so they are sorted before being compared. It
  // also lists names starting with a dot, so a hidden temporary file left behind would show up.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A failed download never touches what was at the path before: the user's file (or the
// older archive) stays, and nothing is left beside it.
TEST(DownloadFile, FailuresAnswerTheirTextAndKeepWhatWasThere) {
  testing::ServiceProcess svc;
  testing::TempDir dir;
  const fs::path target = dir.path() / "pkg.zip";
  struct Case {
    const char* name;
    std::string url;
    fs::path path;
    std::string error;
  } cases[] = {
      {"missing on the service", svc.url() + "/files/none.zip?t=1", target,
       "Server returned 404 Not Found for " + svc.url() + "/files/none.zip?t=1"},
      {"folder that does not exist", svc.url() + "/files/none.zip", dir.path() / "no" / "pkg.zip",
       // The status is checked first: nothing is created for an error status.
       "Server returned 404 Not Found for " + svc.url() + "/files/none.zip"},
      {"plain http to another host", "http://example.com/pkg.zip", target,
       "Failed to request http://example.com/pkg.zip: only https addresses are accepted (plain "
       "http only to this machine)"},
      {"not http at all", "file:///etc/passwd", target,
       "Failed to request file:///etc/passwd: only https addresses are accepted (plain http only "
       "to this machine)"},
      {"ftp", "ftp://127.0.0.1/pkg.zip", target,
       "Failed to request ftp://127.0.0.1/pkg.zip: only https addresses"},
      {"not a url", "not a url", target, "Failed to request not a url: "},
      {"nothing listening", "http://127.0.0.1:1/pkg.zip", target,
       "Failed to request http://127.0.0.1:1/pkg.zip: "},
  };
  for (const auto& c : cases) {
    // Written anew for each row, so damage done by one case can't carry over into the next.
    testing::write_file(target, "older archive");
    auto r = download(c.url, c.path);
    ASSERT_FALSE(r.answer.ok) << c.name;
    // Only the start is compared, because some rows give just the fixed part of the message and
    // leave out the detail that follows it.
    EXPECT_TRUE(r.answer.error.starts_with(c.error)) << c.name << ": " << r.answer.error;
    if (c.path == target)
      EXPECT_EQ(testing::read_file(target), "older archive") << c.name;
    else
      EXPECT_FALSE(fs::exists(c.path)) << c.name;
    // This holds for the row with the missing folder as well: the older archive was written at
    // target, and a newly created "no" folder would appear as a second name.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"pkg.zip"}) << c.name;
    // Failing before the body leaves the page without any event.
    EXPECT_TRUE(r.events.empty()) << c.name;
  }

  // An address of megabytes is not echoed whole.
  const std::string huge = "ftp://127.0.0.1/" + std::string(1024 * 1024, 'a');
  auto long_url = download(huge, target);
  EXPECT_TRUE(long_url.answer.error.starts_with("Failed to request ftp://127.0.0.1/aaa"))
      << long_url.answer.error.substr(0, 80);
  // The ellipsis shows that the text was cut. The address alone is over 1048576 bytes, while the
  // whole message must stay under 1000.
  EXPECT_NE(long_url.answer.error.find("…"), std::string::npos);
  EXPECT_LT(long_url.answer.error.size(), 1000u);

  // A path whose folder is missing, for a file that exists.
  testing::write_file(svc.files_dir() / "small.bin", "abc");
  // The same path as in the table above, but this time the service has the file, so the status
  // check passes and the failure comes from creating the output.
  const fs::path nowhere = dir.path() / "no" / "pkg.zip";
  auto r = download(svc.url() + "/files/small.bin", nowhere);
  ASSERT_FALSE(r.answer.ok);
  EXPECT_EQ(r.answer.error,
            "Failed to create " + nowhere.string() + ": No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir.path() / "no"));
}

// The archive is run once unpacked: a link planted at its name is replaced by the download,
// never written through, and a FIFO there fails the download instead of holding it up.
TEST(DownloadFile, ALinkOrFifoAtThePathIsNotWrittenThrough) {
  testing::ServiceProcess svc;
  testing::TempDir dir;
  testing::write_file(svc.files_dir() / "small.bin", "abc");
  const fs::path victim = dir.path() / "victim", target = dir.path() / "pkg.zip";
  // One link points to an existing file and the other to a name that doesn't exist. Writing
  // through the first would overwrite the victim; writing through the second would create
  // "dangling".
  for (const fs::path& to : {victim, dir.path() / "dangling"}) {
    testing::write_file(victim, "victim");
    fs::create_symlink(to, target);
    auto r = download(svc.url() + "/files/small.bin", target);
    ASSERT_TRUE(r.answer.ok) << r.answer.error;
    // symlink_status looks at the link itself. Following it would accept a link to the victim as a
    // regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_EQ(testing::read_file(target), "abc");
    EXPECT_EQ(testing::read_file(victim), "victim");
    EXPECT_FALSE(fs::exists(dir.path() / "dangling"));
    // create_symlink throws if the name is taken, so the downloaded file has to go before the next
    // round.
    fs::remove(target);
  }
  // Nothing opens the reading end, so a plain blocking open for writing would wait here for ever.
  // That the call below returns at all is part of what is tested.
  ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
  auto r = download(svc.url() + "/files/small.bin", target);
  ASSERT_FALSE(r.answer.ok);
  EXPECT_TRUE(r.answer.error.starts_with("Failed to create " + target.string() + ": "))
      << r.answer.error;
  struct stat st {};
  EXPECT_TRUE(::lstat(target.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << "the FIFO was removed";
}

// check_download_url refuses by throwing, so returning normally counts as allowed. The rows cover
// the edges of the rule: an upper-case scheme, another address in the 127 block, the first block
// after it, a host name that merely begins with a loopback address, and schemes other than http
// and https on this machine.
TEST(DownloadFile, OnlyHttpsOrThisMachine) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://downloads.example.com/ffmpeg.zip", true},
      {"HTTPS://downloads.example.com/ffmpeg.zip", true},
      {"http://127.0.0.1:8787/files/ffmpeg.zip", true},
      {"http://127.9.0.1/x", true},
      {"http://localhost:8787/x", true},
      {"http://[::1]:8787/x", true},
      {"http://example.com/ffmpeg.zip", false},
      {"http://127.0.0.1.example.com/x", false},
      {"http://128.0.0.1/x", false},
      {"http://10.0.0.1/x", false},
      {"ftp://127.0.0.1/x", false},
      {"file:///etc/passwd", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) {
    bool allowed = true;
    try {
      check_download_url(c.url);
    } catch (const std::exception&) {
      allowed = false;
    }
    EXPECT_EQ(allowed, c.allowed) << c.url;
  }
}

// Responses the real service never sends.
struct Fault {
  const char* name;
  ScriptedServer::Writer respond;
  std::string error;  // empty: success
  std::string body;   // the file on success
  json finished;      // the DOWNLOAD_FINISHED payload on success (rate left out)
};

// Each row scripts one reply and gives either the start of the error or the resulting file and
// final event. A non-empty error text marks the row as a failure.
TEST(DownloadFile, FaultyServers) {
  Fault faults[] = {
      {"body shorter than its Content-Length",
       [](const Connection& c) {
         c.send_all("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
       },
       "Incomplete download of {url}: 10 of 100 bytes", "", nullptr},
      {"headers promise a body that never comes",
       [](const Connection& c) { c.send_all("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"); },
       "Incomplete download of {url}: 0 of 5 bytes", "", nullptr},
      {"status 500 with a JSON body",
       [](const Connection& c) {
         c.send_all(
             "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\n"
             "Content-Length: 15\r\n\r\n{\"code\":50000}");
       },
       "Server returned 500 Internal Server Error for {url}", "", nullptr},
      {"status without a standard phrase",
       [](const Connection& c) {
         // The expected text doesn't contain the server's own "Whatever": the phrase depends on
         // the status number, and a number without a standard phrase gets the fixed placeholder.
         // The 599 row below checks the same with a more plausible phrase.
         c.send_all("HTTP/1.1 477 Whatever\r\nContent-Length: 0\r\n\r\n");
       },
       "Server returned 477 <unknown status code> for {url}", "", nullptr},
      {"status with a phrase of its own but none standard",
       [](const Connection& c) {
         c.send_all("HTTP/1.1 599 Network Connect Timeout Error\r\nContent-Length: 0\r\n\r\n");
       },
       "Server returned 599 <unknown status code> for {url}", "", nullptr},
      {"redirect to plain http",
       [](const Connection& c) {
         // The expected message names the address first asked for, not the one in the Location
         // header.
         c.send_all(
             "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/x\r\nContent-Length: 0\r\n\r\n");
       },
       "Failed to request {url}: ", "", nullptr},
      {"no Content-Length, body until close",
       [](const Connection& c) {
         // Without a Content-Length the body ends when the connection closes, so the total is
         // unknown: filesize and percentage stay 0 while transfered counts 6 + 6 = 12 bytes.
         c.send_all("HTTP/1.0 200 OK\r\n\r\nfirst ");
         c.pause(250);  // later chunks are worth an event
         c.send_all("second");
       },
       "",
       "first second",
       {{"filesize", 0}, {"transfered", 12}, {"percentage", 0.0}}},
      {"empty body with Content-Length 0",
       [](const Connection& c) { c.send_all("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); },
       "",
       "",
       {{"filesize", 0}, {"transfered", 0}, {"percentage", 0.0}, {"transfer_rate", 0.0}}},
  };
  for (auto& f : faults) {
    ScriptedServer server(f.respond);
    testing::TempDir dir;
    const fs::path target = dir.path() / "pkg.zip";
    // A 2xx answer must not empty the older file before the new one is complete.
    testing::write_file(target, "older archive");
    const std::string url = server.url() + "/pkg.zip?t=5";
    auto r = download(url, target);
    if (!f.error.empty()) {
      std::string want = f.error;
      // The port is known only once the server exists, so the address is filled in here. Each
      // error text must contain "{url}", since replace throws when find returns npos.
      want.replace(want.find("{url}"), 5, url);
      ASSERT_FALSE(r.answer.ok) << f.name;
      EXPECT_TRUE(r.answer.error.starts_with(want)) << f.name << ": " << r.answer.error;
      EXPECT_EQ(testing::read_file(target), "older archive") << f.name;
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"pkg.zip"}) << f.name;
      EXPECT_TRUE(named(r.events, kFinishedEvent).empty()) << f.name;
      continue;
    }
    ASSERT_TRUE(r.answer.ok) << f.name << ": " << r.answer.error;
    EXPECT_EQ(testing::read_file(target), f.body) << f.name;
    auto finished = named(r.events, kFinishedEvent);
    ASSERT_EQ(finished.size(), 1u) << f.name;
    json got = finished[0].payload;
    // The rate depends on timing, so it is compared only where the row fixes it, as for the empty
    // body, whose rate is exactly 0. It is removed from a copy, leaving the logged event as it
    // was.
    if (!f.finished.contains("transfer_rate")) got.erase("transfer_rate");
    EXPECT_EQ(got, f.finished) << f.name;
    if (f.body.size() > 0) {
      auto progress = named(r.events, kProgressEvent);
      // The single event belongs to "second", sent after the pause, so it already counts 12 bytes.
      // These figures fit the one successful row with a body; a further such row would need its
      // own.
      ASSERT_EQ(progress.size(), 1u) << f.name;
      EXPECT_EQ(progress[0].payload["transfered"], 12);
      EXPECT_EQ(progress[0].payload["percentage"], 0.0);
      EXPECT_GT(progress[0].payload["transfer_rate"].get<double>(), 0.0);
    } else {
      EXPECT_EQ(r.events.size(), 1u) << f.name;
    }
  }
}

// Uses a limit of 2 seconds so that the test stays short. The drip sends about 4 bytes in that
// time, far below the 1024 required, and its 8 pieces last well beyond the limit, so a timer that
// restarts on any byte would not pass.
TEST(DownloadFile, AStalledTransferIsGivenUp) {
  struct Case {
    const char* name;
    std::string sent;  // before the server goes quiet
    int drips;         // then this many 2-byte pieces, one a second
    std::string error;
  } cases[] = {
      {"quiet after a few bytes", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nabc", 0,
       "Failed to download {url}: stalled: fewer than 1024 bytes arrived in 2 s"},
      // Once the headers are in, a stall is a failure of the body, after the status check.
      {"quiet after the headers", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", 0,
       "Failed to download {url}: stalled: "},
      {"quiet after an error status", "HTTP/1.1 404 Not Found\r\nContent-Length: 1000\r\n\r\n", 0,
       "Server returned 404 Not Found for {url}"},
      {"quiet from the start", "", 0, "Failed to request {url}: stalled: "},
      // Two bytes a second is progress of a kind, and would keep the download open for ever.
      {"a drip", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", 8,
       "Failed to download {url}: stalled: fewer than 1024 bytes arrived in 2 s"},
  };
  for (const auto& c : cases) {
    ScriptedServer server([&c](const Connection& conn) {
      if (!c.sent.empty()) conn.send_all(c.sent);
      for (int i = 0; i < c.drips; ++i) {
        // Sending fails once the client has hung up, and returning then saves the remaining
        // one-second pauses.
        if (!conn.send_all("ab")) return;
        conn.pause(1000);
      }
      // Holds the connection open well past the 2-second limit. Closing it early would end the
      // body and give an incomplete download instead of a stall. The drip has already used up its
      // time, so it adds no pause.
      conn.pause(c.drips ? 0 : 10000);
    });
    testing::TempDir dir;
    const fs::path target = dir.path() / "pkg.zip";
    testing::write_file(target, "older archive");
    const std::string url = server.url() + "/pkg.zip";
    DownloadOptions quick;
    quick.stall_timeout = std::chrono::seconds(2);
    std::string want = c.error;
    want.replace(want.find("{url}"), 5, url);
    try {
      download_to(url, target.string(), {}, quick);
      // ADD_FAILURE records the failure without leaving the test, so the checks on the older file
      // still run.
      ADD_FAILURE() << c.name << ": a stalled transfer finished";
    } catch (const std::exception& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(want)) << c.name << ": " << e.what();
    }
    EXPECT_EQ(testing::read_file(target), "older archive") << c.name;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"pkg.zip"}) << c.name;
  }
}

// The same 5000-byte body exceeds the 4096 limit in both rows. In the first the header already
// announces it; in the second there is no length, so the excess shows only by counting the bytes
// that arrive.
TEST(DownloadFile, APackageOverTheCeilingIsRefused) {
  const std::string body(5000, 'z');
  struct Case {
    const char* name;
    std::string head;
    std::string error;  // empty: success
  } cases[] = {
      {"Content-Length over it", "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n",
       "Failed to download {url}: larger than the limit of 4096 bytes"},
      {"no Content-Length, more bytes than it", "HTTP/1.0 200 OK\r\n\r\n",
       "Failed to download {url}: larger than the limit of 4096 bytes"},
  };
  for (const auto& c : cases) {
    ScriptedServer server([&](const Connection& conn) { conn.send_all(c.head + body); });
    testing::TempDir dir;
    const fs::path target = dir.path() / "pkg.zip";
    testing::write_file(target, "older archive");
    const std::string url = server.url() + "/pkg.zip";
    DownloadOptions capped;
    capped.max_bytes = 4096;
    std::string want = c.error;
    want.replace(want.find("{url}"), 5, url);
    // Stays empty if download_to returns normally, so a download that wrongly succeeds fails the
    // comparison below, which here covers the whole message and not just its start.
    std::string error;
    try {
      download_to(url, target.string(), {}, capped);
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, want) << c.name;
    EXPECT_EQ(testing::read_file(target), "older archive") << c.name;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"pkg.zip"}) << c.name;
  }
}

}  // namespace
}  // namespace kestrune::updates
