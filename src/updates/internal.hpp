// What the parts of the updater share: one error type, libcurl and libsodium set up once,
// and a curl handle that frees itself.
#pragma once

#include <curl/curl.h>
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "request_util.hpp"
#include "updates.hpp"

namespace kestrune::updates {

[[noreturn]] inline void fail(const std::string& text) {
  throw std::runtime_error(text);
}

inline void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
  });
}

using request_util::status_text;

struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  Easy() {
    if (!h) fail("curl_easy_init failed");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    request_util::use_ca_bundle_from_env(h);
  }
  ~Easy() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
  void header(const std::string& line) { headers = curl_slist_append(headers, line.c_str()); }
  // "Name;" is libcurl's way to send a header with an empty value ("Name:" drops it).
  void header(const std::string& name, const std::string& value) {
    header(value.empty() ? name + ";" : name + ": " + value);
  }
  std::string describe(CURLcode rc) const {
    std::string detail = error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    return detail;
  }
};

// The blank line after the headers of a reply whose body follows: not a 1xx, and not a
// redirect that is followed. Failures after it concern the body, not the request.
inline bool reply_headers_done(CURL* h, std::string_view line) {
  if (line != "\r\n" && line != "\n") return false;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status >= 200 && (status < 300 || status >= 400);
}

// A write callback into a std::string, refusing bodies past 16 MB.
inline std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  auto* body = static_cast<std::string*>(out);
  // A package list is small; a body this large is not one.
  if (body->size() + size * n > 16 * 1024 * 1024) return 0;
  body->append(data, size * n);
  return size * n;
}

// verify_signature on a file already open (at offset 0); `file` names it in messages.
std::string verify_open_file(const PublicKey& key, std::string_view signature, int fd,
                             const std::filesystem::path& file);

// A semantic version taken apart; throws on a text that is not one.
struct Version {
  std::array<std::uint64_t, 3> core{};
  std::vector<std::string> pre;
};
Version parse_version(std::string_view text);

// The configuration set_updater_config gave, else the default.
UpdaterConfig current_config();

}  // namespace kestrune::updates
