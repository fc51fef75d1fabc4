/*
 * Writes doubles as decimal text without an exponent. short_form takes the shortest digits and
 * places the point by hand, while fixed leaves the rounding to to_chars.
 */
#include "numfmt.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace kestrune::numfmt {

std::string short_form(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Shortest round-trip digits come from the scientific form; expanding them by hand
  // avoids to_chars' exact-binary output for large whole values.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (!s.empty() && s.front() == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  auto epos = s.find('e');
  std::string_view mant = s.substr(0, epos);
  // The exponent has a sign and at least two digits, which atoi accepts: "-02" gives -2.
  int exp = std::atoi(std::string(s.substr(epos + 1)).c_str());
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  // value = 0.digits... * 10^(exp+1)
  int point = exp + 1;  // digits before the decimal point
  // 0.05 is "5e-02": point is -1, so one zero goes between "0." and "5".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // 1500 is "1.5e+03": the digits "15" with point 4 get two zeros.
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    // 12.5 is "1.25e+01": point 2 splits "125" into "12" and "5".
    out += digits.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(point));
  }
  if (out == "-0") return "-0";
  return out;
}

std::string fixed(double v, int decimals) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // The largest double has 309 digits before the point, so up to 89 decimals fit with sign and
  // point.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  return std::string(buf, end);
}

}  // namespace kestrune::numfmt
