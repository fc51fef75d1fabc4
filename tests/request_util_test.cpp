#include <gtest/gtest.h>

#include "request_util.hpp"
#include "support/test_support.hpp"

namespace kestrune::request_util {
namespace {
using testing::ScopedEnv;

TEST(ServerUrl, FromTheEnvironmentWithoutTrailingSlashes) {
  struct Case {
    const char* value;
    std::string expected;
  } cases[] = {
      {"https://api.example.test///", "https://api.example.test"},
      {"http://127.0.0.1:9/base/", "http://127.0.0.1:9/base"},
      {"", ""},
      {"///", ""},
      {"\xff\xfe", KESTRUNE_DEFAULT_SERVER_URL},
      {nullptr, KESTRUNE_DEFAULT_SERVER_URL},
  };
  for (const auto& c : cases) {
    ScopedEnv env("SERVER_URL", c.value);
    EXPECT_EQ(server_url(), c.expected) << (c.value ? c.value : "(unset)");
  }
}

TEST(AppName, VerbatimOrTheDefault) {
  struct Case {
    const char* value;
    std::string expected;
  } cases[] = {{"Custom", "Custom"}, {"", ""}, {"  spaced  ", "  spaced  "}, {"\xc3", "Kestrune"}, {nullptr, "Kestrune"}};
  for (const auto& c : cases) {
    ScopedEnv env("APP_NAME", c.value);
    EXPECT_EQ(app_name(), c.expected) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace kestrune::request_util
