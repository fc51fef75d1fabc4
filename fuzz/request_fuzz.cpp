// Fuzzes the job request reader. The input is read twice: as JSON text through every record
// reader and number reader, and as a bare number text through the two conversions, which
// are checked against glibc's strtod and an independent integer range check. Any crash,
// sanitizer report, exception of another type or error text outside the reader's forms aborts.
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ffmpeg_builder.hpp"

namespace fb = kestrune::ffmpeg_builder;
using nlohmann::json;

namespace {

// Feeds each input to the request readers and aborts when a result or an error text breaks the
// expected rules. The raw bytes first go through the float and integer text conversions, whose
// results are compared with separately computed ones. If the bytes also parse as JSON, the value
// goes to the record and number readers, and the text of a RequestError has to match one of the
// known forms. Failed checks end here, in an abort rather than an exception, so the handlers
// around the readers can't swallow them.
[[noreturn]] void die(const std::string& what, std::string_view input) {
  // The view need not end in a zero byte, so the precision bounds the print. The cap of 2000 also
  // keeps the size within an int.
  std::fprintf(stderr, "request_fuzz: %s\ninput: %.*s\n", what.c_str(),
               static_cast<int>(std::min<std::size_t>(input.size(), 2000)), input.data());
  std::abort();
}

// "string " and a double-quoted text in which every '"' and '\' is escaped.
bool quoted_ok(std::string_view s) {
  // Without the length test a lone quote would pass as both the opening and the closing one.
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    if (s[i] == '"') return false;
    if (s[i] == '\\') {
      // The escaped character must lie before the closing quote. For the three characters "\" the
      // backslash is at 1, i becomes 2, and 2 + 1 >= 3 refuses the text, because its last quote is
      // escaped and nothing closes it.
      if (++i + 1 >= s.size()) return false;  // a backslash escapes the next character
    }
  }
  return true;
}

// Checks how an error names the value it found. Strings are split off first because their content
// is free; the rest must match the pattern whole, so an integer with leading zeros or a floating
// point value without a decimal point is refused.
bool description_ok(std::string_view d) {
  static const std::regex plain(
      "null|sequence|map|boolean `(true|false)`|integer `-?(0|[1-9][0-9]*)`|"
      "floating point `-?[0-9]+\\.[0-9]+`");
  if (d.substr(0, 7) == "string ") return quoted_ok(d.substr(7));
  return std::regex_match(d.begin(), d.end(), plain);
}

bool error_form_ok(const std::string& e) {
  // The set and the patterns are static, so they are built once and not again for each input.
  static const std::set<std::string> fixed = {
      "data did not match any variant of untagged enum F64OrString",
      "data did not match any variant of untagged enum I32OrString",
      "invalid float literal",
      "cannot parse float from empty string",
      "invalid digit found in string",
      "number too large to fit in target type",
      "number too small to fit in target type",
  };
  static const std::string names =
      "(PrepareFFmpegRequest|VideoInfo|Stream|Format|SubtitleInfo|FFmpegOptions|"
      "VideoConcatOptions|AudioOptions|WatermarkOptions|SubtitleOptions|ScrollingTextOptions|"
      "VideoEffectsOptions|MetadataOptions|CustomField|VideoSpeedOptions|RandomScalingOptions)";
  static const std::regex missing(
      "missing field `(video|outputPath|options|path|streams|format|codec_type|duration|key|"
      "value)`");
  static const std::regex too_long("invalid length [0-9]+, expected fewer elements in array");
  static const std::regex too_short("invalid length [0-9]+, expected struct " + names +
                                    " with (1 element|[0-9]+ elements)");
  static const std::regex expectation("a string|a boolean|a sequence|struct " + names);
  if (fixed.count(e) || std::regex_match(e, missing) || std::regex_match(e, too_long) ||
      std::regex_match(e, too_short))
    return true;
  constexpr std::string_view head = "invalid type: ";
  if (e.compare(0, head.size(), head) != 0) return false;
  // The expectation follows the last ", expected " (a string description may hold one too).
  const auto cut = e.rfind(", expected ");
  // The subtraction below is unsigned, and this bound keeps it from wrapping.
  if (cut == std::string::npos || cut < head.size()) return false;
  // The separator is 11 characters long. In "invalid type: integer `5`, expected a boolean" the
  // cut is at 25, so the expectation starts at 36 and the description is the 11 characters from 14
  // on.
  const std::string what = e.substr(cut + 11);
  return std::regex_match(what, expectation) &&
         description_ok(std::string_view(e).substr(head.size(), cut - head.size()));
}

// Runs one reader and accepts either success or a RequestError with a known text. Exceptions of
// other types are deliberately not caught: they leave the fuzz target and end the run as a crash.
template <class F>
void expect_reader_error_form(F read, std::string_view input) {
  try {
    read();
  } catch (const fb::RequestError& e) {
    if (!error_form_ok(e.what())) die(std::string("unexpected error text: ") + e.what(), input);
  }
}

void check_request(const fb::PrepareFFmpegRequest& r, std::string_view input) {
  const auto tags = r.used_features();
  std::set<std::string_view> seen(tags.begin(), tags.end());
  // Repeated tags collapse in the set, so two equal tags give sizes 2 and 1 and fail.
  if (tags.size() > 9 || seen.size() != tags.size()) die("feature tags repeat or overflow", input);
  if (seen.count("metadata_remove") && seen.count("metadata_custom"))
    die("both metadata tags", input);
}

// Gives the same value to each reader whatever its shape, so most calls exercise the refusal
// paths. Each call has its own wrapper, so a refusal by one reader doesn't keep the next from
// running.
void read_everything(const json& v, std::string_view input) {
  expect_reader_error_form([&] { check_request(fb::read_request(v), input); }, input);
  expect_reader_error_form([&] { fb::read_record<fb::VideoInfo>(v); }, input);
  expect_reader_error_form([&] { fb::read_record<fb::Stream>(v); }, input);
  expect_reader_error_form([&] { fb::read_record<fb::Format>(v); }, input);
  expect_reader_error_form([&] { fb::read_record<fb::SubtitleInfo>(v); }, input);
  expect_reader_error_form([&] { fb::read_record<fb::FFmpegOptions>(v); }, input);
  expect_reader_error_form([&] { fb::read_record<fb::VideoConcatOptions>(v); }, input);
  expect_reader_error_form([&] { fb::read_record<fb::AudioOptions>(v); }, input);
  expect_reader_error_form([&] { fb::read_record<fb::WatermarkOptions>(v); }, input);
  expect_reader_error_form([&] { fb::read_record<fb::SubtitleOptions>(v); }, input);
  expect_reader_error_form([&] { fb::read_record<fb::ScrollingTextOptions>(v); }, input);
  expect_reader_error_form([&] { fb::read_record<fb::VideoEffectsOptions>(v); }, input);
  expect_reader_error_form([&] { fb::read_record<fb::MetadataOptions>(v); }, input);
  expect_reader_error_form([&] { fb::read_record<fb::CustomField>(v); }, input);
  expect_reader_error_form([&] { fb::read_record<fb::VideoSpeedOptions>(v); }, input);
  expect_reader_error_form([&] { fb::read_record<fb::RandomScalingOptions>(v); }, input);
  expect_reader_error_form([&] { fb::deserialize_f64_flexible(v); }, input);
  expect_reader_error_form([&] { fb::deserialize_f64_flexible_option(v); }, input);
  expect_reader_error_form([&] { fb::deserialize_f64_flexible_opt(v); }, input);
  expect_reader_error_form([&] { fb::deserialize_i32_flexible_option(v); }, input);
  expect_reader_error_form([&] { fb::deserialize_i32_flexible_with_default(v); }, input);
}

// The conversions against independent oracles.
void check_number_texts(const std::string& s) {
  // This pattern alone decides what must be accepted, since strtod is more lenient: it also takes
  // leading blanks, hexadecimal and a valid prefix. So "1.", ".5" and "-inf" must be read, while
  // "." and "0x10" must be refused.
  static const std::regex float_form(
      "[+-]?(([0-9]+(\\.[0-9]*)?|\\.[0-9]+)([eE][+-]?[0-9]+)?|inf|infinity|nan)",
      std::regex::icase);
  const bool float_ok = std::regex_match(s, float_form);
  try {
    const double got = fb::parse_f64_text(s);
    if (!float_ok) die("float text accepted", s);
    const double want = std::strtod(s.c_str(), nullptr);  // C locale, correctly rounded
    // NaN is unequal even to itself, so it needs its own test. Zero and minus zero compare equal,
    // so the sign is compared separately; "-0" has to keep its sign. A huge text such as "1e999"
    // must give infinity, as strtod does, and not an error.
    if (!(got == want || (std::isnan(got) && std::isnan(want))) ||
        std::signbit(got) != std::signbit(want))
      die("float value differs from strtod", s);
  } catch (const fb::RequestError& e) {
    const std::string want =
        s.empty() ? "cannot parse float from empty string" : "invalid float literal";
    if (float_ok || e.what() != want) die(std::string("float text refused: ") + e.what(), s);
  }

  if (s.empty()) return;  // the readers never convert an empty integer text
  static const std::regex int_form("[+-]?[0-9]+");
  // Stays empty when the text must be accepted; otherwise it holds the exact error expected.
  std::string want;
  if (!std::regex_match(s, int_form)) {
    want = "invalid digit found in string";
  } else {
    const bool neg = s[0] == '-';
    std::string digits = s.substr(s[0] == '+' || s[0] == '-' ? 1 : 0);
    // Leading zeros must go before lengths are compared, or "00000000005" would look too large.
    // For "000" nothing is found, min gives the full length, and the empty rest counts as in
    // range.
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    const std::string limit = neg ? "2147483648" : "2147483647";
    // Digit texts of equal length sort like their numbers, so no arithmetic can overflow here.
    // "2147483648" is over the limit, while "-2147483648" equals its limit and passes.
    const bool over =
        digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit);
    if (over)
      want =
          neg ? "number too small to fit in target type" : "number too large to fit in target type";
  }
  try {
    const std::int32_t got = fb::parse_i32_text(s);
    if (!want.empty()) die("integer text accepted", s);
    if (got != std::strtoll(s.c_str(), nullptr, 10)) die("integer value differs", s);
  } catch (const fb::RequestError& e) {
    // An empty want also differs from the message, so refusing a valid integer is caught here too.
    if (e.what() != want) die(std::string("integer text: ") + e.what() + ", want " + want, s);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Runs before the JSON parse because number texts such as ".5" or "+1" are not JSON and would
  // otherwise not be tested.
  check_number_texts(text);
  // With exceptions off, malformed text yields a discarded value. A throw here would make ordinary
  // bad input look like a crash.
  const json v = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!v.is_discarded()) read_everything(v, text);
  return 0;
}
