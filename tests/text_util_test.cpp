#include <set>
#include <string>

#include <gtest/gtest.h>

#include "text.hpp"

namespace kestrune::text {
namespace {

TEST(RandomHex, TwoLowerCaseDigitsPerByte) {
  for (std::size_t bytes : {0u, 1u, 16u, 32u, 300u}) {
    std::string s = random_hex(bytes);
    EXPECT_EQ(s.size(), bytes * 2) << bytes;
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
  }
}

TEST(RandomHex, FreshOnEveryCall) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) seen.insert(random_hex(16));
  EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
}  // namespace kestrune::text
