/*
 * Sends raw bytes and reads HTTP replies over a plain socket or TLS, with time limits on the
 * reads. Incoming data passes through receive(), which hides the transport from its callers.
 * read_reply() may take in more than one reply's bytes; the surplus stays in pending_, where the
 * next read_reply() or read_some() finds it first. received_ grows when bytes come off the
 * connection, not when they are handed out.
 */
#include "raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>

namespace kestrune::service::testing {

namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// The search starts at the first CRLF, which skips the status line, and the first matching line
// wins. The colon in the search key keeps "content" from matching "Content-Length: 5". The last
// header has no CRLF after it, so its end is npos and the loop stops there.
std::optional<std::string> RawReply::header(std::string_view name) const {
  const std::string want = lower(name) + ":";
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    std::size_t end = head.find("\r\n", at + 2);
    std::string line =
        head.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
    if (lower(line).starts_with(want)) {
      std::string value = line.substr(want.size());
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      return value;
    }
    at = end;
  }
  return std::nullopt;
}

RawConnection::RawConnection(std::uint16_t port, const char* source, int receive_buffer, bool tls) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  // Set before connect, because TCP settles its window scaling during the connection handshake.
  if (receive_buffer > 0)
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  // The port stays 0, so the kernel picks a free one on that address.
  if (source) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
      throw std::runtime_error(std::string("cannot bind to ") + source);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    throw std::runtime_error("connect failed: " + std::to_string(errno));
  if (!tls) return;
  // The handshake blocks, but not for ever.
  timeval limit{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ctx_ = SSL_CTX_new(TLS_client_method());
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  if (SSL_connect(ssl_) != 1) {
    // The destructor does not run for a constructor that throws, so the TLS objects and the socket
    // are released here.
    close();
    throw std::runtime_error("TLS handshake failed");
  }
}

RawConnection::~RawConnection() {
  close();
}

// Resetting each member makes a second call harmless, as when the destructor follows an explicit
// close(). SSL_set_fd leaves the descriptor with its caller, so freeing the SSL object does not
// close it.
void RawConnection::close() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  ssl_ = nullptr;
  ctx_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

long RawConnection::receive(char* buf, std::size_t n, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  for (;;) {
    // Bytes OpenSSL has already decrypted no longer show on the socket, so poll could wait in vain
    // for them.
    if (!ssl_ || SSL_pending(ssl_) == 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      // Past the deadline, what has already arrived still counts.
      if (::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count()))) <= 0) return -1;
    }
    if (!ssl_) {
      ssize_t got = ::recv(fd_, buf, n, 0);
      // An error such as a reset counts as the end of the connection, since -1 is kept for a
      // timeout.
      return got < 0 ? 0 : got;
    }
    int got = SSL_read(ssl_, buf, static_cast<int>(n));
    if (got > 0) return got;
    // Part of a record: wait for the rest.
    if (SSL_get_error(ssl_, got) == SSL_ERROR_WANT_READ && Clock::now() < deadline) continue;
    return SSL_get_error(ssl_, got) == SSL_ERROR_WANT_READ ? -1 : 0;
  }
}

bool RawConnection::send(std::string_view data) {
  if (ssl_) {
    while (!data.empty()) {
      // SSL_write takes an int length, so large data goes out in pieces of at most 1 MiB.
      int n = SSL_write(ssl_, data.data(),
                        static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  while (!data.empty()) {
    // With MSG_NOSIGNAL a closed peer gives an error here instead of a SIGPIPE that would end the
    // test process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string RawConnection::read_some(std::size_t n, std::chrono::milliseconds bound) {
  // Buffered bytes are returned at once, even if fewer than n, and are not counted again.
  if (!pending_.empty()) {
    std::string out = pending_.substr(0, n);
    pending_.erase(0, out.size());
    return out;
  }
  std::string buf(n, '\0');
  long got = receive(buf.data(), n, bound);
  // A timeout throws, so an empty result can stand for the end of the connection.
  if (got < 0) throw std::runtime_error("nothing arrived in time");
  if (got == 0) return {};
  buf.resize(static_cast<std::size_t>(got));
  received_ += buf.size();
  return buf;
}

std::optional<RawReply> RawConnection::read_reply(std::chrono::milliseconds bound, bool head_only) {
  // One deadline covers head and body together, however many reads they take.
  const auto deadline = Clock::now() + bound;
  auto fill = [&]() -> bool {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    char buf[64 * 1024];
    long got = receive(buf, sizeof buf, std::max(left, std::chrono::milliseconds(0)));
    if (got <= 0) return false;
    received_ += static_cast<std::size_t>(got);
    pending_.append(buf, static_cast<std::size_t>(got));
    return true;
  };
  std::size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return std::nullopt;
  RawReply r;
  r.head = pending_.substr(0, end);
  pending_.erase(0, end + 4);
  // "HTTP/1.1 200" is 12 characters, with the status in the three from index 9.
  if (r.head.size() < 12) return std::nullopt;
  r.status = std::stoi(r.head.substr(9, 3));
  std::size_t length = 0;
  // A reply to HEAD may state a length though no body follows; waiting for it would run into the
  // deadline. Without the header the body is left empty.
  if (auto cl = r.header("content-length"); cl && !head_only) length = std::stoul(*cl);
  while (pending_.size() < length)
    if (!fill()) return std::nullopt;
  r.body = pending_.substr(0, length);
  pending_.erase(0, length);
  return r;
}

bool RawConnection::closed_within(std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  // These bytes were counted when they were read and say nothing about whether the connection has
  // ended.
  pending_.clear();
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Checked on each pass, so a server that keeps sending cannot hold the loop past the deadline.
    // A bound of zero gives false without reading.
    if (left.count() <= 0) return false;
    char buf[64 * 1024];
    long got = receive(buf, sizeof buf, left);
    if (got < 0) return false;
    if (got == 0) return true;  // the end, or a reset
    received_ += static_cast<std::size_t>(got);
  }
}

}  // namespace kestrune::service::testing
