// Minisign keys and signatures, and the fields of a trusted comment.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "safe_file.hpp"
#include "text.hpp"
#include "unicode_space.hpp"
#include "updates/internal.hpp"

namespace kestrune::updates {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Decodes standard-alphabet base64 and throws on anything else. No characters are ignored and no
// end pointer is passed, so libsodium also fails when input is left over: a stray space or line
// break is an error, and callers must trim or split first. Decoded data is shorter than its text,
// so a buffer of the input's size is enough until it is cut to the real length.
std::string base64_decode(std::string_view s) {
  global_init();
  std::string out(s.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), s.data(),
                        s.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    fail("not base64");
  out.resize(len);
  return out;
}

// Blank lines keep their place, because verify_open_file picks lines by position. A final line
// break adds no extra entry: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string line(text.substr(0, nl));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return lines;
}

// Returns nullopt instead of throwing, so that parse_public_key can go on to try the text in its
// other form.
std::optional<PublicKey> key_from_line(std::string_view line) {
  std::string raw;
  try {
    raw = base64_decode(unicode_space::trim(line));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // 42 bytes are the 2-byte tag "Ed", an 8-byte key id and a 32-byte Ed25519 key; the offsets 2
  // and 10 below follow from that.
  if (raw.size() != 42 || raw.compare(0, 2, "Ed") != 0) return std::nullopt;
  PublicKey k;
  std::memcpy(k.id.data(), raw.data() + 2, 8);
  std::memcpy(k.key.data(), raw.data() + 10, 32);
  return k;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
// The trailing space belongs to the prefix: what follows it is exactly the text that the second
// signature covers and the caller receives.
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

// Takes either the bare key line or a whole key file wrapped in base64. A wrapped file decodes to
// text that is not a 42-byte "Ed" record, so the first attempt turns it down and the second
// unwraps it.
PublicKey parse_public_key(std::string_view text) {
  std::string_view t = unicode_space::trim(text);
  if (auto k = key_from_line(t)) return *k;
  std::string file;
  try {
    file = base64_decode(t);
  } catch (const std::exception&) {
    fail("not a minisign public key");
  }
  for (const std::string& line : lines_of(file)) {
    if (line.empty() || std::string_view(line).starts_with(kUntrusted)) continue;
    if (auto k = key_from_line(line)) return *k;
    // Only the first line that is neither blank nor a comment may be the key; later lines are not
    // tried.
    break;
  }
  fail("not a minisign public key");
}

// Returns the trusted comment, without its prefix, only after both the file's signature and the
// comment's own have matched; every other outcome throws. The descriptor is read to its end and
// stays open for the caller.
std::string verify_open_file(const PublicKey& key, std::string_view signature, int fd,
                             const fs::path& file) {
  global_init();
  std::string text(unicode_space::trim(signature));
  // A signature file in plain text starts with its untrusted comment; anything else has to be that
  // whole file in base64.
  if (!std::string_view(text).starts_with(kUntrusted)) {
    try {
      text = base64_decode(text);
    } catch (const std::exception&) {
      fail("the signature is not a minisign signature");
    }
  }
  std::vector<std::string> lines = lines_of(text);
  // The order is untrusted comment, signature, trusted comment, global signature. Lines after the
  // fourth are ignored.
  if (lines.size() < 4 || !std::string_view(lines[0]).starts_with(kUntrusted) ||
      !std::string_view(lines[2]).starts_with(kTrusted))
    fail("the signature is not a minisign signature");
  std::string sig, global;
  try {
    sig = base64_decode(lines[1]);
    global = base64_decode(lines[3]);
  } catch (const std::exception&) {
    fail("the signature is not a minisign signature");
  }
  // 74 bytes are a 2-byte algorithm tag, an 8-byte key id and the 64-byte signature.
  if (sig.size() != 74 || global.size() != crypto_sign_BYTES)
    fail("the signature is not a minisign signature");
  const std::string algorithm = sig.substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") fail("unsupported signature algorithm");
  if (std::memcmp(sig.data() + 2, key.id.data(), 8) != 0)
    fail("the package was signed with another key");
  const auto* signature_bytes = reinterpret_cast<const unsigned char*>(sig.data() + 10);

  std::string message;
  if (algorithm == "ED") {
    // Prehashed: the signature covers the file's BLAKE2b-512.
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    // Hashing in 64 KB pieces keeps a large package out of memory.
    std::vector<char> buf(64 * 1024);
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("cannot read " + file.string() + ": " + text::os_error(errno));
      if (n == 0) break;
      crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buf.data()),
                                static_cast<unsigned long long>(n));
    }
    message.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash_final(&state, reinterpret_cast<unsigned char*>(message.data()),
                             message.size());
  } else {
    // With the "Ed" tag the signature covers the file's bytes themselves, so the whole file has to
    // be in memory at once.
    int err = 0;
    auto all = safe_file::read_all(fd, err);
    if (!all) fail("cannot read " + file.string() + ": " + text::os_error(err));
    message = std::move(*all);
  }
  if (crypto_sign_verify_detached(signature_bytes,
                                  reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), key.key.data()) != 0)
    fail("the package's signature does not match");
  // The global signature covers the 64 signature bytes followed by the comment text, which ties
  // the comment to this one signature. For "trusted comment: package:ffmpeg" that is 64 + 14 = 78
  // bytes.
  std::string covered(sig.data() + 10, 64);
  covered += lines[2].substr(kTrusted.size());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global.data()),
                                  reinterpret_cast<const unsigned char*>(covered.data()),
                                  covered.size(), key.key.data()) != 0)
    fail("the signature's trusted comment does not match");
  return lines[2].substr(kTrusted.size());
}

std::string verify_signature(const PublicKey& key, std::string_view signature,
                             const fs::path& file) {
  int err = 0;
  unique_fd fd = safe_file::open_regular(file.c_str(), err);
  if (fd.get() < 0) fail("cannot read " + file.string() + ": " + safe_file::error_text(err));
  return verify_open_file(key, signature, fd.get(), file);
}

// Finds name:value among words separated by spaces. In "package:ffmpeg build:7", "package" gives
// "ffmpeg"; "package:" alone gives an empty string, not nullopt. A value may hold further colons
// but no space.
std::optional<std::string> comment_field(std::string_view comment, std::string_view name) {
  std::optional<std::string> found;
  while (!comment.empty()) {
    auto space = comment.find(' ');
    std::string_view word = comment.substr(0, space);
    comment = space == std::string_view::npos ? std::string_view() : comment.substr(space + 1);
    // The length test comes first so that word[name.size()] exists; the colon test keeps
    // "packages:x" from matching "package".
    if (word.size() > name.size() && word.starts_with(name) && word[name.size()] == ':') {
      if (found) return std::nullopt;  // named twice: which one was meant is unclear
      found = std::string(word.substr(name.size() + 1));
    }
  }
  return found;
}

}  // namespace kestrune::updates
