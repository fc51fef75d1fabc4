// Feed dates and semantic versions.
#include <charconv>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "updates/internal.hpp"

namespace kestrune::updates {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// Reads the text strictly from left to right with one cursor, i, then checks the ranges. The
// offset is kept, not applied, and the hour is not padded: "T09:05:07.1200-03:30" becomes "
// 9:05:07.12 -03:30:00".
std::string format_release_date(std::string_view s) {
  auto bad = [&]() -> std::string { fail("not an RFC 3339 date-time: " + std::string(s)); };
  std::size_t i = 0;
  // Takes exactly n ASCII digits and moves the cursor past them; the length is tested before any
  // character is read.
  auto digits = [&](std::size_t n) {
    if (i + n > s.size()) bad();
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') bad();
      v = v * 10 + (c - '0');
    }
    i += n;
    return v;
  };
  auto expect = [&](std::string_view chars) {
    if (i >= s.size() || chars.find(s[i]) == std::string_view::npos) bad();
    ++i;
  };
  int year = digits(4);
  expect("-");
  int month = digits(2);
  expect("-");
  int day = digits(2);
  expect("Tt ");
  int hour = digits(2);
  expect(":");
  int minute = digits(2);
  expect(":");
  int second = digits(2);
  std::string fraction;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') fraction.push_back(s[i++]);
    if (fraction.empty()) bad();
  }
  // Extra digits are cut, not rounded.
  if (fraction.size() > 9) fraction.resize(9);  // nanoseconds
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  // Covers both a missing fraction and one of zeros only: "07" and "07.000" both end as "07.0".
  if (fraction.empty()) fraction = "0";
  char sign = '+';
  int off_h = 0, off_m = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else {
    if (i >= s.size() || (s[i] != '+' && s[i] != '-')) bad();
    sign = s[i++];
    off_h = digits(2);
    expect(":");
    off_m = digits(2);
    // "-00:00" is written as "+00:00".
    if (off_h == 0 && off_m == 0) sign = '+';
  }
  if (i != s.size()) bad();
  // February has 29 here; the leap-year test below refuses that day in other years.
  static const int month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is tested first because it indexes the table. A leap second (60) is refused.
  if (month < 1 || month > 12 || day < 1 || day > month_days[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59 || off_h > 23 ||
      off_m > 59)
    bad();
  return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:00", year, month, day, hour,
                     minute, second, fraction, sign, off_h, off_m);
}

// "v1.4.0-beta.2+77" gives the core 1, 4, 0 and the pre-release identifiers "beta" and "2"; the
// build part is dropped. Anything malformed throws.
Version parse_version(std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
  // Cut before looking for a dash, so the dash in "1.0.0+a-b" does not start a pre-release.
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  std::string_view pre;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    pre = s.substr(dash + 1);
    s = s.substr(0, dash);
    if (pre.empty()) fail("not a version: " + std::string(text));
  }
  Version v;
  for (int k = 0; k < 3; ++k) {
    auto dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    if ((k < 2) == (dot == std::string_view::npos)) fail("not a version: " + std::string(text));
    // Parsing must consume the whole part, so "3a" is refused, as is a number too large for its
    // field.
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v.core[k]);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size())
      fail("not a version: " + std::string(text));
    s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  }
  while (!pre.empty()) {
    auto dot = pre.find('.');
    std::string_view id = pre.substr(0, dot);
    if (id.empty()) fail("not a version: " + std::string(text));
    v.pre.emplace_back(id);
    pre = dot == std::string_view::npos ? std::string_view() : pre.substr(dot + 1);
    // Without this a trailing dot, as in "1.0.0-beta.", would end the loop unnoticed.
    if (dot != std::string_view::npos && pre.empty()) fail("not a version: " + std::string(text));
  }
  return v;
}

namespace {

bool numeric(const std::string& id) {
  return !id.empty() && id.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

// Returns -1, 0 or 1, and throws if either text does not parse. The first difference decides.
int compare_versions(std::string_view a, std::string_view b) {
  Version x = parse_version(a), y = parse_version(b);
  if (x.core != y.core) return x.core < y.core ? -1 : 1;
  // A pre-release comes before its release.
  if (x.pre.empty() || y.pre.empty())
    return x.pre.empty() == y.pre.empty() ? 0 : (x.pre.empty() ? 1 : -1);
  for (std::size_t k = 0; k < std::min(x.pre.size(), y.pre.size()); ++k) {
    const std::string &p = x.pre[k], &q = y.pre[k];
    if (p == q) continue;
    bool pn = numeric(p), qn = numeric(q);
    if (pn && qn) {
      // Compares digit strings by length first, so "9" comes before "10" and long numbers cannot
      // overflow.
      if (p.size() != q.size()) return p.size() < q.size() ? -1 : 1;
      return p < q ? -1 : 1;
    }
    // A numeric identifier comes before one with letters: "1" before "alpha".
    if (pn != qn) return pn ? -1 : 1;
    return p < q ? -1 : 1;
  }
  // With all shared identifiers equal, the longer list is newer: "beta" before "beta.1".
  if (x.pre.size() == y.pre.size()) return 0;
  return x.pre.size() < y.pre.size() ? -1 : 1;
}

}  // namespace kestrune::updates
