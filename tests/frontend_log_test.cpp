/*
 * Checks how log records that arrive as JSON are turned into log data. A record list is read from
 * maps or pairs, a level name is mapped to an spdlog level, and message text is folded onto one
 * line. The tests are tables of inputs with their exact results, error texts included.
 */
#include <gtest/gtest.h>

#include "frontend_log.hpp"
#include "json_args.hpp"

namespace kestrune::frontend_log {
namespace {
using nlohmann::json;

// A name that is not an exact match falls back to info, so "WARN" and "warning" lose their
// severity instead of raising an error.
TEST(FrontendLog, LevelNamesAreExactAndLowerCase) {
  struct Case {
    const char* name;
    spdlog::level::level_enum level;
  } cases[] = {{"error", spdlog::level::err},   {"warn", spdlog::level::warn},
               {"debug", spdlog::level::debug}, {"trace", spdlog::level::trace},
               {"info", spdlog::level::info},   {"WARN", spdlog::level::info},
               {"Error", spdlog::level::info},  {"warning", spdlog::level::info},
               {"", spdlog::level::info}};
  for (const auto& c : cases) EXPECT_EQ(map_level(c.name), c.level) << c.name;
}

// A carriage return followed by a newline is one break, but the reverse order is two. A backslash
// and n already in the text stay as they are, so the result cannot be turned back.
TEST(FrontendLog, EveryLineBreakBecomesBackslashN) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},   {"a\r\nb\nc", "a\\nb\\nc"}, {"a\rb", "a\\nb"},  {"\n\r", "\\n\\n"},
      {"\r\r\n", "\\n\\n"}, {"end\r\n", "end\\n"},      {"a\\nb", "a\\nb"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(one_line(c.in), c.out) << json(c.in).dump();
}

TEST(FrontendLog, RecordsAreMapsOrPairs) {
  // Both record forms may be mixed in one list, and an unknown key in a map is ignored.
  auto r = read_records(json::parse(R"([{"level":"warn","message":"m","extra":1},["error","e"]])"));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].level, "warn");
  EXPECT_EQ(r[0].message, "m");
  EXPECT_EQ(r[1].level, "error");
  EXPECT_EQ(r[1].message, "e");
  EXPECT_TRUE(read_records(json::array()).empty());

  struct Bad {
    const char* records;
    const char* reason;
  } bad[] = {
      {R"([["info"]])", "invalid length 1, expected a sequence of 2 strings"},
      {R"([["info","a","b"]])", "invalid length 3, expected a sequence of 2 strings"},
      {R"([["info",1]])", "invalid type: integer `1`, expected a string"},
      {R"([{"message":"m"}])", "missing field `level`"},
      {R"([{"level":"info","message":null}])", "invalid type: null, expected a string"},
      {R"([5])",
       "invalid type: integer `5`, expected a FrontendLogRecord (a map with level and message, or "
       "a sequence of 2 strings)"},
      {R"({"level":"info","message":"m"})", "invalid type: map, expected a sequence"},
  };
  for (const auto& b : bad) {
    try {
      read_records(json::parse(b.records));
      ADD_FAILURE() << b.records;
    } catch (const json_args::ReadError& e) {
      EXPECT_EQ(std::string(e.what()), b.reason) << b.records;
    }
  }
}

}  // namespace
}  // namespace kestrune::frontend_log
