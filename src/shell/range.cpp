/*
 * Turns a Range header and a file size into a byte range, and a range back into a Content-Range
 * value. A Partial result has start <= end < size, so its length is at least 1 and callers can
 * seek and count without further checks.
 */
#include "shell/range.hpp"

#include <charconv>

namespace kestrune::shell {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Accepts digits alone. A number too large for 64 bits also fails, and parse_range then falls back
// to the whole file.
bool number(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

ByteRange parse_range(std::string_view header, std::uint64_t size) {
  ByteRange whole;
  header = trim(header);
  constexpr std::string_view unit = "bytes=";
  if (header.size() < unit.size()) return whole;
  for (std::size_t i = 0; i < unit.size(); ++i)
    if ((header[i] | 0x20) != unit[i] && header[i] != unit[i]) return whole;
  std::string_view ranges = trim(header.substr(unit.size()));
  if (ranges.find(',') != std::string_view::npos) return whole;
  auto dash = ranges.find('-');
  if (dash == std::string_view::npos) return whole;
  std::string_view first = trim(ranges.substr(0, dash));
  std::string_view last = trim(ranges.substr(dash + 1));

  ByteRange r;
  r.kind = ByteRange::Partial;
  if (first.empty()) {  // suffix: the last n bytes
    std::uint64_t n = 0;
    if (!number(last, n)) return whole;
    if (n == 0 || size == 0) return {ByteRange::Unsatisfiable, 0, 0};
    // With size 1000, "bytes=-200" gives 800 to 999, and "bytes=-5000" gives the whole span 0 to
    // 999.
    r.start = n >= size ? 0 : size - n;
    r.end = size - 1;
    return r;
  }
  if (!number(first, r.start)) return whole;
  if (last.empty()) {
    // "bytes=900-" of 1000 bytes ends at 999. For an empty file the 0 only avoids a wrap below
    // zero; the start check further down refuses the range.
    r.end = size == 0 ? 0 : size - 1;
  } else {
    if (!number(last, r.end) || r.end < r.start) return whole;
    // An end past the file is cut back: "bytes=900-5000" of 1000 bytes becomes 900 to 999.
    if (size > 0 && r.end >= size) r.end = size - 1;
  }
  if (r.start >= size) return {ByteRange::Unsatisfiable, 0, 0};
  return r;
}

// Meant for Partial and Unsatisfiable; a Whole range has no end set and would print as "0-0".
std::string content_range(const ByteRange& r, std::uint64_t size) {
  if (r.kind == ByteRange::Unsatisfiable) return "bytes */" + std::to_string(size);
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.end) + "/" +
         std::to_string(size);
}

}  // namespace kestrune::shell
