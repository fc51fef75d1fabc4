/*
 * Checks the text helpers on raw bytes: random hex strings, ASCII lower-casing, cutting a string
 * after a number of characters, and decoding UTF-8 to code points. The tests share no state, and
 * most walk a table of inputs and expected results. Non-ASCII text is written as byte escapes, so
 * the expected bytes do not depend on how the source is encoded.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "text.hpp"

namespace kestrune::text {
namespace {

TEST(RandomHex, TwoLowerCaseDigitsPerByte) {
  // Zero bytes must give an empty string, not an error.
  for (std::size_t bytes : {0u, 1u, 16u, 32u, 300u}) {
    std::string s = random_hex(bytes);
    EXPECT_EQ(s.size(), bytes * 2) << bytes;
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
  }
}

TEST(RandomHex, FreshOnEveryCall) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) seen.insert(random_hex(16));
  // A set drops duplicates, so 20 entries mean that no two of the 20 calls gave the same string.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(AsciiLower, OnlyAsciiLettersChange) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The last case passes a length, since a plain literal would end at its zero byte.
  const Case cases[] = {
      {"", ""},
      {"Content-Type: TEXT/Plain", "content-type: text/plain"},
      {"@[`{AZaz09", "@[`{azaz09"},  // the neighbours of the letter ranges stay
      {"\xC3\x84RGER \xC4\xB0", "\xC3\x84rger \xC4\xB0"},  // non-ASCII bytes untouched
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_lower(c.in), c.want) << c.in;
}

TEST(FirstCodePoints, CutsOnlyBetweenCharacters) {
  struct Case {
    std::string in;
    std::size_t n;
    std::string want;
  };
  const Case cases[] = {
      {"", 3, ""},
      {"abc", 0, ""},
      {"abc", 2, "ab"},
      {"abc", 10, "abc"},
      {"h\xC3\xA9llo", 2, "h\xC3\xA9"},  // two-byte character kept whole
      {"\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96", 2, "\xE4\xBD\xA0\xE5\xA5\xBD"},  // three-byte
      {"\xF0\x9F\x98\x80x", 1, "\xF0\x9F\x98\x80"},                             // four-byte
      {"a\xF0\x9F\x98\x80", 2, "a\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(first_code_points(c.in, c.n), c.want) << c.in << " " << c.n;
}

TEST(CodePoints, EachByteThatStartsNoCharacterIsOneReplacement) {
  struct Case {
    std::string in;
    std::u32string want;
  };
  // Some literals are split because a hex escape takes in every hex digit after it: "\xFFa" would
  // be one escape.
  const Case cases[] = {
      {"", U""},
      {"a\xC3\xA9\xE4\xBD\xA0\xF0\x9F\x98\x80", U"a\u00E9\u4F60\U0001F600"},
      {"\xFF"
       "a",
       U"\uFFFDa"},  // no lead byte
      {"\xE4\xBD"
       "a",
       U"\uFFFD\uFFFDa"},                       // cut short: each byte on its own
      {"\xC0\xAF", U"\uFFFD\uFFFD"},            // overlong "/"
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},  // a surrogate half
      {"\xF0\x9F\x98", U"\uFFFD\uFFFD\uFFFD"},  // four-byte lead at the end
  };
  for (const auto& c : cases) EXPECT_EQ(code_points(c.in), c.want) << debug_quote(c.in);
}

}  // namespace
}  // namespace kestrune::text
