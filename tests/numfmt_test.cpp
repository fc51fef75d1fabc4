/*
 * Feeds doubles through the two decimal formatters and compares the exact text. short_form writes
 * the fewest digits that still identify the value, filled up with zeros instead of an exponent,
 * while fixed rounds to a given number of decimals.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "numfmt.hpp"

namespace kestrune::numfmt {
namespace {

TEST(ShortForm, FewestDigitsWithoutExponent) {
  struct Case {
    double v;
    const char* want;
  };
  // The literal 9007199254740993.0 is 2^53 + 1, which no double can hold; it is already ...992
  // before the formatter sees it.
  const Case cases[] = {
      {24.0, "24"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.30000000000000004, "0.30000000000000004"},
      {1e21, "1000000000000000000000"},
      {123456789012345680000.0,
       "123456789012345680000"},  // above 2^53: digits, not the binary value
      {9007199254740993.0, "9007199254740992"},
      {1e-7, "0.0000001"},
      {0.0, "0"},
      {-0.0, "-0"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(short_form(c.v), c.want) << c.want;
  // The smallest positive double: its digit 5 stands at decimal place 324, after 323 zeros.
  EXPECT_EQ(short_form(5e-324), "0." + std::string(323, '0') + "5");
}

TEST(Fixed, RoundsFromTheExactBinaryValue) {
  struct Case {
    double v;
    int decimals;
    const char* want;
  };
  const Case cases[] = {
      {2.675, 2, "2.67"},  // 2.67499999999999982236431605997495353221893310546875
      {1.005, 2, "1.00"},
      {0.1, 3, "0.100"},
      {12.3456, 4, "12.3456"},
      {-0.0004, 3, "-0.000"},
      {1e21, 1, "1000000000000000000000.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(fixed(c.v, c.decimals), c.want) << c.want;
}

}  // namespace
}  // namespace kestrune::numfmt
