// A bare TCP client for tests that need to send exactly what they say (half a request, a
// header without its body) and to see exactly what comes back, headers included.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace kestrune::service::testing {

struct RawReply {
  int status = 0;
  std::string head;  // the status line and the headers, up to the blank line
  std::string body;
  // The value of the header named `name` (any case), or none.
  std::optional<std::string> header(std::string_view name) const;
};

class RawConnection {
 public:
  // Connects to 127.0.0.1:port from `source` (another loopback address, say) when given; a
  // small `receive_buffer` makes the server's writes stall as soon as this side stops reading.
  // With `tls`, a TLS handshake follows (the server's certificate is not checked) and every
  // byte goes through it.
  explicit RawConnection(std::uint16_t port, const char* source = nullptr, int receive_buffer = 0,
                         bool tls = false);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Sends every byte; false when the connection is gone.
  bool send(std::string_view data);
  // One reply: its head, then the body its Content-Length gives (none for a reply to HEAD,
  // or when `head_only`). None when nothing complete arrives within `bound`.
  std::optional<RawReply> read_reply(std::chrono::milliseconds bound = std::chrono::seconds(10),
                                     bool head_only = false);
  // True when the server ends the connection within `bound`; what arrives meanwhile is
  // counted in received() and dropped.
  bool closed_within(std::chrono::milliseconds bound);
  // Reads up to `n` bytes, waiting at most `bound`; empty at the end of the connection.
  std::string read_some(std::size_t n, std::chrono::milliseconds bound);
  std::size_t received() const { return received_; }
  void close();
  int fd() const { return fd_; }

 private:
  // Up to `n` bytes into `buf` within `bound`: the count, 0 at the end of the connection, -1
  // when nothing came in time.
  long receive(char* buf, std::size_t n, std::chrono::milliseconds bound);

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string pending_;  // read but not yet handed out
  std::size_t received_ = 0;
};

}  // namespace kestrune::service::testing
