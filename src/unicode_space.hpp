// Trimming white space in the Unicode sense (the White_Space property), for texts that
// come from FFmpeg or the system and may carry no-break or ideographic spaces.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrune::unicode_space {

constexpr bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

namespace detail {

// The code point of the UTF-8 sequence at s[i] and its length (an invalid byte is U+FFFD, 1).
inline char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    len = 1;
    return 0xfffd;
  }
  char32_t cp = len == 1 ? c : c & (0x7f >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) {
      len = 1;
      return 0xfffd;
    }
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  return cp;
}

}  // namespace detail

inline std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    if (!is_space(detail::decode(s, i, len))) break;
    i += len;
  }
  return s.substr(i);
}

inline std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80 && end - start < 4)
      --start;
    std::size_t len = 0;
    char32_t cp = detail::decode(s, start, len);
    if (start + len != end || !is_space(cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

inline std::string_view trim(std::string_view s) {
  return trim_end(trim_start(s));
}

}  // namespace kestrune::unicode_space
