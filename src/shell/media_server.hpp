// Local media for the page's <video> elements. WebKitGTK's media player cannot read from a
// custom URI scheme, so files are served over HTTP on 127.0.0.1, below a random prefix
// that only our own page learns, and only where the page may read (FsScope).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "shell/fs_scope.hpp"

namespace kestrune::shell {

class MediaServer {
 public:
  // Binds a free port at once and serves on its own threads; throws std::system_error
  // when no socket can be had. `origin` may read answers with fetch (CORS).
  MediaServer(const FsScope& scope, std::string origin);
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  // "http://127.0.0.1:PORT/<secret>": a file's address is this plus its absolute path,
  // each segment percent-encoded.
  const std::string& base_url() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrune::shell
