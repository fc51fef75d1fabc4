// Small text helpers shared by the modules.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune::text {

bool valid_utf8(std::string_view s);

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

// The code points of UTF-8 text; each byte that starts no valid sequence gives U+FFFD.
std::u32string code_points(std::string_view s);

// Between double quotes, with quotes, backslashes and control characters escaped
// ("\"/a b/c\"", "\"tab\\there\"").
std::string debug_quote(std::string_view s);

// ASCII letters lower-cased; every other byte kept.
std::string ascii_lower(std::string_view s);

// The first `n` code points of valid UTF-8 text (all of it when it is shorter).
std::string first_code_points(std::string_view s, std::size_t n);

// `s` for an error text: valid UTF-8 (invalid bytes replaced) and at most `n` code points,
// cut with "…" when longer, so that a huge argument is not echoed whole.
std::string clip(std::string_view s, std::size_t n = 200);

// An operating-system error as "No such file or directory (os error 2)".
std::string os_error(int err);

// `bytes` bytes from the system's random source as lower-case hex (twice as many digits).
// Throws std::runtime_error when the source fails.
std::string random_hex(std::size_t bytes);

}  // namespace kestrune::text
