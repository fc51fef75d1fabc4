// Helpers of the argument builder's tests: matching texts that hold drawn numbers, and
// seeing the builder's log lines through the real file logger in a child process.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "init_log.hpp"
#include "numfmt.hpp"
#include "support/test_support.hpp"

namespace kestrune::testing {

// Matches `text` against `pattern`, which is literal except for drawn numbers:
//   {lo..hi}  a number in short form (fewest digits, no exponent) within [lo, hi]
//   {same}    the same text as the number before it
// Returns the drawn values, or a failure that shows both texts.
inline ::testing::AssertionResult matches_drawn(const std::string& text, const std::string& pattern,
                                                std::vector<double>* values = nullptr) {
  static const std::regex placeholder(R"(\{([^{}]*)\})");
  std::string re = "^";
  std::vector<std::optional<std::pair<double, double>>> ranges;  // none: {same}
  auto literal = [&](const std::string& s) {
    for (char c : s) {
      if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) re += '\\';
      re += c;
    }
  };
  std::size_t at = 0;
  for (auto it = std::sregex_iterator(pattern.begin(), pattern.end(), placeholder);
       it != std::sregex_iterator(); ++it) {
    literal(pattern.substr(at, static_cast<std::size_t>(it->position()) - at));
    at = static_cast<std::size_t>(it->position() + it->length());
    const std::string range_text = (*it)[1];
    if (range_text == "same") {
      re +=
          "("
          "\\" +
          std::to_string(ranges.size()) + ")";
      ranges.push_back(std::nullopt);
    } else {
      const auto dots = range_text.find("..");
      if (dots == std::string::npos)
        return ::testing::AssertionFailure() << "bad {" << range_text << "}";
      ranges.push_back(
          std::pair{std::stod(range_text.substr(0, dots)), std::stod(range_text.substr(dots + 2))});
      re += "(-?[0-9]+(?:\\.[0-9]+)?)";
    }
  }
  literal(pattern.substr(at));
  re += "$";
  std::smatch m;
  if (!std::regex_match(text, m, std::regex(re)))
    return ::testing::AssertionFailure() << "\n  text:    " << text << "\n  pattern: " << pattern;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const std::string s = m[i + 1];
    const double v = std::strtod(s.c_str(), nullptr);
    if (numfmt::short_form(v) != s)
      return ::testing::AssertionFailure() << "drawn value " << s << " is not in short form";
    if (ranges[i] && (v < ranges[i]->first || v > ranges[i]->second))
      return ::testing::AssertionFailure()
             << "drawn value " << s << " (#" << i << ") outside [" << ranges[i]->first << ", "
             << ranges[i]->second << "] in " << text;
    if (values) values->push_back(v);
  }
  return ::testing::AssertionSuccess();
}

// The four filters every video chain ends with, with the ranges of their drawn values.
inline const std::string kEqPattern =
    "eq=brightness={-0.05..0.05}:contrast={0.95..1.05}:saturation={0.95..1.05}";
inline const std::string kSharpenToNoisePattern =
    "unsharp=luma_msize_x=5:luma_msize_y=5:luma_amount={1..1.2}:chroma_msize_x=5:"
    "chroma_msize_y=5:chroma_amount={same},hqdn3d=1.5:{4..10}:6:6,noise=alls={1..10}:allf=t";
inline const std::string kAlwaysPattern = kEqPattern + "," + kSharpenToNoisePattern;

// ---- Log lines through the file logger --------------------------------------------------
// The process logger starts once and stays, so each case runs in a fresh copy of the test
// binary: the case is picked from an environment variable before gtest starts.

namespace log_child {

inline constexpr const char* kDirVar = "KESTRUNE_BUILDER_LOG_DIR";
inline constexpr const char* kProgram = "/opt/builder-log-test";  // log file base name

using Cases = std::map<std::string, std::function<void()>>;

// For a namespace-scope initialiser: when `case_var` names one of `cases`, runs it with the
// logger started and ends the process. Whatever the case prints goes to the parent.
inline bool run_if_child(const char* case_var, const Cases& cases) {
  const char* name = std::getenv(case_var);
  if (!name) return false;
  const char* dir = std::getenv(kDirVar);
  init_log::init(dir ? dir : ".", kProgram);
  const auto it = cases.find(name);
  if (it == cases.end()) std::_Exit(99);
  it->second();
  std::fflush(stdout);
  std::exit(0);
}

struct Result {
  int status = -1;
  std::string out;                    // what the case printed
  std::vector<std::string> warnings;  // messages of the WARN lines, in order
};

inline Result run(const char* case_var, const std::string& name) {
  TempDir dir;
  const RunResult r =
      kestrune::testing::run({std::filesystem::read_symlink("/proc/self/exe").string()},
                             {{case_var, name}, {kDirVar, dir.str()}});
  Result out{r.status, r.out, {}};
  const auto log = dir.path() / "logs" / "builder-log-test_rCURRENT.log";
  if (std::filesystem::exists(log)) {
    const std::string text = read_file(log);
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string line = text.substr(start, nl - start);
      if (line.find("] WARN [") == std::string::npos) continue;
      // "[time] WARN [file:line] message"
      const auto close = line.find("] ", line.find("] WARN [") + 8);
      out.warnings.push_back(close == std::string::npos ? line : line.substr(close + 2));
    }
  }
  return out;
}

}  // namespace log_child
}  // namespace kestrune::testing
