// Reading the job request: the number texts, the five number readers, every record in its
// object and array forms, the error texts, and the feature tags.
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ffmpeg_builder.hpp"

namespace kestrune::ffmpeg_builder {
namespace {
using nlohmann::json;

// A number text beyond the range of double is expected to read as infinity, not as an error.
// Infinity equals itself, so these rows can use a plain EXPECT_EQ, which NaN rows cannot.
constexpr double kInf = std::numeric_limits<double>::infinity();
// The float readers give this for a JSON value of the wrong kind, such as `true` or `[]`. A text
// that is no number gives kBadFloat instead, so the two errors tell a wrong kind from a wrong
// spelling.
const std::string F = "data did not match any variant of untagged enum F64OrString";
// This covers wrong kinds and also JSON numbers that are not 32-bit integers: `1920.0` and
// `2147483648` both give it. The same large value sent as a text gives kTooLarge.
const std::string I = "data did not match any variant of untagged enum I32OrString";
const std::string kBadFloat = "invalid float literal";
// Only the strict float reading reports an empty text. The two lenient float readers turn "" into
// no value or into 0 before the text is parsed as a number.
const std::string kEmptyFloat = "cannot parse float from empty string";
// Integer texts report this for a stray character, for a space at either end and for a sign with
// no digits after it.
const std::string kBadDigit = "invalid digit found in string";
const std::string kTooLarge = "number too large to fit in target type";
const std::string kTooSmall = "number too small to fit in target type";

// ---- Records as JSON, so that expectations are short and failures readable --------------

json as_json(const std::string& s) {
  // The overloads from here on turn a record into JSON one member at a time. A member of a new
  // type needs its own overload, or the call may pick one through an implicit conversion or not
  // compile.
  return s;
}
json as_json(bool b) {
  return b;
}
json as_json(std::int32_t n) {
  return n;
}
json as_json(double d) {
  return d;
}
json as_json(const json& j) {
  // This overload passes JSON through unchanged, so that a member which already holds JSON, such
  // as customMetadata, works with the optional template like the other members do.
  return j;
}
// These declarations must stand before the templates. A template finds overloads declared above
// it, or by the namespace of the argument's type, and that second search does not look into an
// unnamed namespace. Without them the templates could not convert a Stream or a CustomField.
json as_json(const Stream& s);
json as_json(const Format& f);
json as_json(const SubtitleInfo& s);
json as_json(const CustomField& c);
// Declared ahead of the optional template, because customFields is an optional list and the
// optional template has to hand the list on to this one.
template <class T>
json as_json(const std::vector<T>& v);
template <class T>
json as_json(const std::optional<T>& o) {
  // No value becomes JSON null, so a table writes `null` for an absent member. An optional that
  // held a JSON null would look the same here.
  return o ? as_json(*o) : json();
}
template <class T>
json as_json(const std::vector<T>& v) {
  // A default json is null, not an empty array. Starting from json::array() keeps an empty list as
  // `[]`, so that the tables can tell it from an absent one.
  json out = json::array();
  for (const auto& e : v) out.push_back(as_json(e));
  return out;
}
// The key text is the member's own name, so renaming a member also renames the key that the tables
// must expect. Each use yields a two-element brace list of a name and a value.
#define KEY(r, m) \
  { #m, as_json(r.m) }
json as_json(const Stream& s) {
  // The library reads a brace list as an object when each element is a pair that starts with a
  // string, which is what KEY supplies. The keys are those of the struct, not of the input:
  // `rotation` comes from side_data_list or tags, as StreamPictureKeys shows.
  return {KEY(s, codec_type),
          KEY(s, coded_width),
          KEY(s, coded_height),
          KEY(s, width),
          KEY(s, height),
          KEY(s, rotation),
          KEY(s, sample_aspect_ratio),
          KEY(s, avg_frame_rate),
          KEY(s, r_frame_rate),
          KEY(s, field_order)};
}
json as_json(const Format& f) {
  return {KEY(f, duration), KEY(f, bit_rate)};
}
json as_json(const SubtitleInfo& s) {
  // Even with a single pair the outer braces hold a list of pairs, so the result is the object
  // {"path": ...} and not a two-element array.
  return {KEY(s, path)};
}
json as_json(const CustomField& c) {
  return {KEY(c, key), KEY(c, value)};
}
json as_json(const VideoInfo& v) {
  // The nested records go through their own overloads, and the list and the two optional members
  // through the templates, so one call converts the whole tree.
  return {KEY(v, path), KEY(v, streams), KEY(v, format), KEY(v, fps), KEY(v, subtitleInfo)};
}
json as_json(const VideoConcatOptions& o) {
  return {KEY(o, enableConcat), KEY(o, concatVideoPath), KEY(o, concatMode)};
}
json as_json(const AudioOptions& o) {
  return {KEY(o, addBackgroundMusic),      KEY(o, musicFile),      KEY(o, adjustVolume),
          KEY(o, volumeLevelMin),          KEY(o, volumeLevelMax), KEY(o, backgroundMusicVolumeMin),
          KEY(o, backgroundMusicVolumeMax)};
}
json as_json(const WatermarkOptions& o) {
  return {KEY(o, mediaWatermark),    KEY(o, watermarkFile), KEY(o, watermarkSize),
          KEY(o, watermarkPosition), KEY(o, customX),       KEY(o, customY),
          KEY(o, watermarkOpacity)};
}
json as_json(const SubtitleOptions& o) {
  return {KEY(o, hardcodingSubtitle), KEY(o, hardcodingSubtitleFontSize),
          KEY(o, hardcodingSubtitleFontColor)};
}
json as_json(const ScrollingTextOptions& o) {
  return {KEY(o, enable),
          KEY(o, text),
          KEY(o, fontSize),
          KEY(o, fontColor),
          KEY(o, enableBackground),
          KEY(o, backgroundColor),
          KEY(o, backgroundOpacity),
          KEY(o, scrolling),
          KEY(o, scrollDirection),
          KEY(o, scrollSpeedMin),
          KEY(o, scrollSpeedMax)};
}
json as_json(const VideoEffectsOptions& o) {
  return {KEY(o, videoFadeEffect), KEY(o, fadeInDurationMin), KEY(o, fadeInDurationMax),
          KEY(o, fadeOutDurationMin), KEY(o, fadeOutDurationMax)};
}
json as_json(const MetadataOptions& o) {
  // customMetadata is copied as it stands, by a copy that recurses. The deep nesting test
  // therefore looks at the record directly instead of coming through here.
  return {KEY(o, metadataMode), KEY(o, customMetadata), KEY(o, customFields)};
}
json as_json(const VideoSpeedOptions& o) {
  return {KEY(o, adjustSpeed), KEY(o, speedMin), KEY(o, speedMax)};
}
json as_json(const RandomScalingOptions& o) {
  return {
      KEY(o, enableRandomScaling), KEY(o, segmentCount),      KEY(o, scaleMin), KEY(o, scaleMax),
      KEY(o, segmentDurationMin),  KEY(o, segmentDurationMax)};
}
json as_json(const FFmpegOptions& o) {
  // The order here has no effect on the result, since a JSON object keeps its keys sorted. The
  // order of the struct's members matters only to the array form of the input.
  return {KEY(o, videoConcatOptions), KEY(o, audioOptions),         KEY(o, watermarkOptions),
          KEY(o, subtitleOptions),    KEY(o, scrollingTextOptions), KEY(o, videoEffectsOptions),
          KEY(o, metadataOptions),    KEY(o, videoSpeedOptions),    KEY(o, randomScalingOptions)};
}
json as_json(const PrepareFFmpegRequest& r) {
  return {KEY(r, video), KEY(r, isPreview), KEY(r, outputPath), KEY(r, options), KEY(r, encoder)};
}
#undef KEY

// Every key of `want` is in `got` with the same value (objects compared the same way,
// key by key); other values compare equal. Keys of `got` that `want` does not name are
// not looked at, so a case states only what it is about.
::testing::AssertionResult has(const json& got, const json& want, const std::string& at = "") {
  // Only a pair of objects is compared key by key. Arrays fall through to plain equality, so an
  // object inside an array must name all its keys: the Stream entries expected in the VideoInfo
  // table spell out ten keys each, nulls included.
  if (want.is_object() && got.is_object()) {
    for (const auto& [k, v] : want.items()) {
      // This check has to come before the lookup below, because operator[] on a const object must
      // not be given a key that is absent. It also tells a missing key from one whose value is
      // null.
      if (!got.contains(k)) return ::testing::AssertionFailure() << at << "/" << k << " missing";
      // The path grows with each level, so a mismatch deep in a record is reported as, say,
      // `/format/duration` and not just as two unequal objects.
      auto r = has(got[k], v, at + "/" + k);
      if (!r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  // JSON equality compares numbers by value across integer and float. A duration read as the
  // double 12.0 therefore matches an expected `12`, and the tables need not write the fraction.
  if (got == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << at << ": got " << got.dump() << ", want " << want.dump();
}

// One case of a record table: the record's JSON text, and the record read (only the keys
// named) or the error text.
struct Err {
  // Wrapping the text in a type of its own lets the variants hold either a wanted record or a
  // wanted error, though both are strings. A row has to write Err{...} to ask for a failure.
  std::string text;
};
struct Case {
  std::string input;
  std::variant<std::string, Err> want;  // expected members as JSON text, or the error
};

// Runs each row through read_record<T> and compares either the error text or the members. Only
// RequestError is caught: a parse error in a row's own JSON, or another kind of exception, leaves
// the function and fails the test.
template <class T>
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // Parsed outside the try block, so that a typing mistake in a table cannot pass for an error
    // of the reader.
    const json in = json::parse(c.input);
    std::string error;
    json got;
    try {
      // If the read throws, `got` stays null and `error` is filled. If it succeeds, `error` stays
      // empty. The checks below rely on these two outcomes excluding each other.
      got = as_json(read_record<T>(in));
    } catch (const RequestError& e) {
      error = e.what();
    }
    if (const Err* e = std::get_if<Err>(&c.want)) {
      // When a read succeeds that should have failed, `error` is empty and the comparison fails.
      // The dump then shows what was accepted.
      EXPECT_EQ(error, e->text) << "read as " << got.dump();
    } else {
      // Stops here on an unexpected error, since `got` would be null and the member comparison
      // would only hide the real message. The return leaves this table's later rows unrun, while
      // the test that called it goes on.
      ASSERT_EQ(error, "");
      EXPECT_TRUE(has(got, json::parse(std::get<std::string>(c.want))));
    }
  }
}

// The smallest request that reads, to put one thing wrong into.
json minimal_request() {
  // isPreview and encoder are left out because a request reads without them. Each call returns a
  // new value, so a test may change its copy without affecting the next one.
  return json::parse(R"({
    "video": {"path": "/in.mp4", "streams": [{"codec_type": "video"}], "format": {"duration": "1"}},
    "outputPath": "/out.mp4",
    "options": {}
  })");
}

// Gives the error text, or "" when the request reads. A caller that expects a message therefore
// also fails when the bad value was accepted.
std::string request_error(const json& v) {
  try {
    read_request(v);
  } catch (const RequestError& e) {
    return e.what();
  }
  return "";
}

// ---- The parse path the command uses ----------------------------------------------------

TEST(RequestJson, ParseGivesKeysInByteOrderAndKeepsTheLastRepeat) {
  // Eight entries give seven keys, since "a" occurs twice. The order matters beyond this test: the
  // readers take keys in it, so it decides which of two bad values in one record is reported.
  const json v = json::parse(R"({"b": 1, "é": 2, "a": 3, "Z": 4, "aa": 5, "": 6, "a": 7, "z": 8})");
  std::vector<std::string> keys;
  // Iteration follows the sorted order of the object, not the order of the text above.
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  // "Z" (0x5A) before "a" (0x61); "é" (0xC3 0xA9) after "z": unsigned byte comparison.
  EXPECT_EQ(keys, (std::vector<std::string>{"", "Z", "a", "aa", "b", "z", "é"}));
  EXPECT_EQ(v["a"], 7);

  // And so through the reader: the repeated key's last value is the one read.
  json req = minimal_request();
  std::string text = req.dump();
  // Position 1 is just after the opening brace, so the bad value comes first and the good one
  // later in the text replaces it.
  text.insert(1, R"("outputPath": 5, )");  // an earlier, bad outputPath is overwritten
  EXPECT_EQ(read_request(json::parse(text)).outputPath, "/out.mp4");
  // Starts again from a clean dump, because the text above already carries the first insertion.
  // Inserting before the closing brace puts the bad value last, so this time it is the one that
  // counts.
  text = req.dump();
  text.insert(text.size() - 1, R"(, "outputPath": 5)");
  EXPECT_EQ(request_error(json::parse(text)), "invalid type: integer `5`, expected a string");
}

// ---- Number texts -----------------------------------------------------------------------

TEST(RequestNumbers, FloatTexts) {
  struct Row {
    std::string text;
    std::variant<double, Err> want;
  };
  // An accepted text has an optional sign, digits on at least one side of the point, and an
  // exponent that needs digits of its own. Too large gives infinity and too small gives zero. The
  // last row passes a length, since a plain literal would end at the zero byte and read as a good
  // "1".
  const std::vector<Row> rows = {
      {"0.5", 0.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e-1", 0.1},
      {"1E5", 1e5},
      {"5.e3", 5e3},
      {".5e-3", 0.5e-3},
      {"+1.25", 1.25},
      {"-2", -2.0},
      {"007.50", 7.5},
      {"0.1", 0.1},
      {"9007199254740993", 9007199254740992.0},  // the halfway case rounds to even
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"1e308", 1e308},
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"1.7976931348623159e308", kInf},  // just past the largest double's half step
      {"99999999999999999999e99999999999999999999", kInf},
      {"1e-400", 0.0},
      {"0.000e99999999999999999999", 0.0},
      {"inf", kInf},
      {"INF", kInf},
      {"-Infinity", -kInf},
      {"+iNfInItY", kInf},
      {"", Err{kEmptyFloat}},
      {"abc", Err{kBadFloat}},
      {"0,5", Err{kBadFloat}},
      {"1,000", Err{kBadFloat}},
      {" 1", Err{kBadFloat}},
      {"1 ", Err{kBadFloat}},
      {"\t1", Err{kBadFloat}},
      {".", Err{kBadFloat}},
      {"+", Err{kBadFloat}},
      {"-", Err{kBadFloat}},
      {"+-1", Err{kBadFloat}},
      {"--1", Err{kBadFloat}},
      {"e5", Err{kBadFloat}},
      {"1e", Err{kBadFloat}},
      {"1e+", Err{kBadFloat}},
      {"1e5.5", Err{kBadFloat}},
      {"1.5.2", Err{kBadFloat}},
      {"0x10", Err{kBadFloat}},
      {"1_000", Err{kBadFloat}},
      {"infinit", Err{kBadFloat}},
      {"infinityy", Err{kBadFloat}},
      {"nana", Err{kBadFloat}},
      {"nan(1)", Err{kBadFloat}},
      {"null", Err{kBadFloat}},
      {"undefined", Err{kBadFloat}},
      {"\xd9\xa1", Err{kBadFloat}},  // ARABIC-INDIC DIGIT ONE
      {std::string("1\0", 2), Err{kBadFloat}},
  };
  for (const auto& r : rows) {
    // The quotes make a leading or trailing space visible in a failure message.
    SCOPED_TRACE("text: \"" + r.text + "\"");
    if (const Err* e = std::get_if<Err>(&r.want)) {
      try {
        double d = parse_f64_text(r.text);
        // Reached only if the text was accepted. Without this line a row that should fail would
        // pass silently, as the comparison with the wanted text sits in the catch block.
        ADD_FAILURE() << "read " << d;
      } catch (const RequestError& got) {
        EXPECT_EQ(got.what(), e->text);
      }
    } else {
      // The comparison is exact on purpose. The reader has to round to the same double as the
      // compiler does for the literal, so "0.1" must give exactly 0.1 and not a neighbouring
      // value.
      EXPECT_EQ(parse_f64_text(r.text), std::get<double>(r.want));
    }
  }
  // Signs survive on zero and NaN parses in any case.
  EXPECT_TRUE(std::signbit(parse_f64_text("-0")));
  EXPECT_TRUE(std::signbit(parse_f64_text("-1e-400")));
  // NaN is unequal to itself, so EXPECT_EQ would fail here even on a right result.
  for (const char* t : {"nan", "NaN", "-nan", "+NAN"})
    EXPECT_TRUE(std::isnan(parse_f64_text(t))) << t;
}

TEST(RequestNumbers, IntegerTexts) {
  struct Row {
    std::string text;
    std::variant<std::int32_t, Err> want;
  };
  // The limit is on the value, not on the length: 28 characters of mostly zeros read as 1. The
  // lowest value, -2147483648, has no positive counterpart in 32 bits, so code that built the
  // number as positive and negated it last would overflow on that row.
  const std::vector<Row> rows = {
      {"90", 90},
      {"+90", 90},
      {"-5", -5},
      {"007", 7},
      {"-0", 0},
      {"0000000000000000000000000001", 1},
      {"2147483647", 2147483647},
      {"-2147483648", std::numeric_limits<std::int32_t>::min()},
      {"2147483648", Err{kTooLarge}},
      {"3000000000", Err{kTooLarge}},
      {"99999999999999999999999999", Err{kTooLarge}},
      {"-2147483649", Err{kTooSmall}},
      {"-99999999999999999999999999", Err{kTooSmall}},
      {" 90", Err{kBadDigit}},
      {"90 ", Err{kBadDigit}},
      {"90.5", Err{kBadDigit}},
      {"1e3", Err{kBadDigit}},
      {"-", Err{kBadDigit}},
      {"+", Err{kBadDigit}},
      {"+-1", Err{kBadDigit}},
      {"0x1A", Err{kBadDigit}},
      {"1_000", Err{kBadDigit}},
      {"abc", Err{kBadDigit}},
      {"\xd9\xa1", Err{kBadDigit}},
      // Every character is checked before the value: a bad one wins over a large value.
      {"3000000000x", Err{kBadDigit}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE("text: \"" + r.text + "\"");
    if (const Err* e = std::get_if<Err>(&r.want)) {
      try {
        auto n = parse_i32_text(r.text);
        // As in the float test, an accepted text must be reported here, since the wanted message
        // is checked only when something was thrown.
        ADD_FAILURE() << "read " << n;
      } catch (const RequestError& got) {
        EXPECT_EQ(got.what(), e->text);
      }
    } else {
      EXPECT_EQ(parse_i32_text(r.text), std::get<std::int32_t>(r.want));
    }
  }
}

// ---- The five readers ---------------------------------------------------------------------
// Each row: the JSON text of the value, then what the reader gives: a number, none, or an
// error text.

struct None {};
using Outcome = std::variant<double, None, Err>;

// Brings the result of a reader to one Outcome, whether it returns a plain number or an optional
// one, so that the five readers share one table format. Integers pass through double without loss,
// as a double holds each 32-bit value exactly.
template <class Reader>
void run_reader(Reader read, const std::vector<std::pair<std::string, Outcome>>& rows) {
  for (const auto& [text, want] : rows) {
    SCOPED_TRACE("value: " + text);
    Outcome got;
    try {
      auto v = read(json::parse(text));
      // The choice is made at compile time, because the optional branches below would not compile
      // for a reader that returns a bare number.
      if constexpr (std::is_arithmetic_v<decltype(v)>) {
        got = static_cast<double>(v);
      } else if (v) {
        got = static_cast<double>(*v);
      } else {
        got = None{};
      }
    } catch (const RequestError& e) {
      got = Err{e.what()};
    }
    // Compares which of the three outcomes it is before looking inside. std::get below would throw
    // on the wrong alternative, so a mismatch has to end the run here, and the message shows the
    // unexpected error if there was one.
    ASSERT_EQ(got.index(), want.index())
        << (std::holds_alternative<Err>(got) ? std::get<Err>(got).text : "no error");
    if (auto* e = std::get_if<Err>(&want)) {
      EXPECT_EQ(std::get<Err>(got).text, e->text);
    }
    if (auto* d = std::get_if<double>(&want)) {
      double g = std::get<double>(got);
      // A wanted NaN needs its own check, since comparing it for equality would fail.
      if (std::isnan(*d)) {
        EXPECT_TRUE(std::isnan(g));
      } else {
        EXPECT_EQ(g, *d);
      }
    }
  }
}

// The strict float reader: a value must be there, so "" and null are errors. The largest 64-bit
// integer is not exactly representable, and both the reader's result and the literal in the row
// round to 2 to the power 64, which is why they compare equal.
TEST(RequestReaders, F64Flexible) {
  run_reader(deserialize_f64_flexible, {
                                           {R"("12.5")", 12.5},
                                           {"12", 12.0},
                                           {"12.5", 12.5},
                                           {"-3", -3.0},
                                           {"2.4e1", 24.0},
                                           {"18446744073709551615", 18446744073709551615.0},
                                           {R"("-inf")", -kInf},
                                           {R"("")", Err{kEmptyFloat}},
                                           {R"("N/A")", Err{kBadFloat}},
                                           {R"(" 12")", Err{kBadFloat}},
                                           {"null", Err{F}},
                                           {"true", Err{F}},
                                           {"[]", Err{F}},
                                           {"{}", Err{F}},
                                       });
}

// Here "" and null mean no value, while a text that is no number still fails. The four letters
// "null" inside quotes are such a text and not a null.
TEST(RequestReaders, F64FlexibleOption) {
  run_reader(deserialize_f64_flexible_option, {
                                                  {R"("128000")", 128000.0},
                                                  {"5000", 5000.0},
                                                  {"29.97", 29.97},
                                                  {R"("nan")", std::nan("")},
                                                  {R"("")", None{}},
                                                  {"null", None{}},
                                                  {R"("N/A")", Err{kBadFloat}},
                                                  {R"("null")", Err{kBadFloat}},
                                                  {"true", Err{F}},
                                                  {"false", Err{F}},
                                                  {"[1]", Err{F}},
                                                  {"{}", Err{F}},
                                              });
}

// The most lenient float reader: "", null and values of other kinds all become 0 instead of an
// error. Only a non-empty text that is no number still fails, so "0,5" is refused while `[]` reads
// as 0.
TEST(RequestReaders, F64FlexibleOpt) {
  run_reader(deserialize_f64_flexible_opt, {
                                               {R"("0.5")", 0.5},
                                               {R"(".5")", 0.5},
                                               {R"("5.")", 5.0},
                                               {R"("1e-1")", 0.1},
                                               {R"("INF")", kInf},
                                               {"3", 3.0},
                                               {"-0.25", -0.25},
                                               {"1e300", 1e300},
                                               {R"("")", 0.0},
                                               {"null", 0.0},
                                               {"true", 0.0},
                                               {"[]", 0.0},
                                               {R"({"a": 1})", 0.0},
                                               {R"("abc")", Err{kBadFloat}},
                                               {R"("0,5")", Err{kBadFloat}},
                                               {R"("undefined")", Err{kBadFloat}},
                                           });
}

// A JSON number must be written as an integer: `1920.0` is refused though its value is whole. Out
// of range, the error depends on the form: the number 2147483648 gives the general message, the
// text "3000000000" the range message.
TEST(RequestReaders, I32FlexibleOption) {
  run_reader(deserialize_i32_flexible_option, {
                                                  {"1920", 1920.0},
                                                  {R"("1920")", 1920.0},
                                                  {"-2147483648", -2147483648.0},
                                                  {"2147483647", 2147483647.0},
                                                  {R"("")", None{}},
                                                  {"null", None{}},
                                                  {"1920.0", Err{I}},
                                                  {"1.92e3", Err{I}},
                                                  {"2147483648", Err{I}},
                                                  {"-2147483649", Err{I}},
                                                  {"18446744073709551615", Err{I}},
                                                  {"true", Err{I}},
                                                  {"[]", Err{I}},
                                                  {"{}", Err{I}},
                                                  {R"("1920px")", Err{kBadDigit}},
                                                  {R"("3000000000")", Err{kTooLarge}},
                                                  {R"("-3000000000")", Err{kTooSmall}},
                                              });
}

// JSON numbers that do not fit become 0, but texts that do not fit fail: `90.5` gives 0 and "90.5"
// an error. The default in question is 0. A record's own default, such as 80 for volumeLevelMin,
// applies only when the key is absent.
TEST(RequestReaders, I32FlexibleWithDefault) {
  run_reader(deserialize_i32_flexible_with_default, {
                                                        {R"("90")", 90.0},
                                                        {R"("+90")", 90.0},
                                                        {R"("-5")", -5.0},
                                                        {R"("007")", 7.0},
                                                        {"90", 90.0},
                                                        {"-90", -90.0},
                                                        {"90.5", 0.0},
                                                        {"24.0", 0.0},
                                                        {"2.4e1", 0.0},
                                                        {"3000000000", 0.0},
                                                        {"-2147483649", 0.0},
                                                        {"null", 0.0},
                                                        {R"("")", 0.0},
                                                        {"true", 0.0},
                                                        {"[]", 0.0},
                                                        {"{}", 0.0},
                                                        {R"(" 90")", Err{kBadDigit}},
                                                        {R"("90 ")", Err{kBadDigit}},
                                                        {R"("90.5")", Err{kBadDigit}},
                                                        {R"("-")", Err{kBadDigit}},
                                                        {R"("null")", Err{kBadDigit}},
                                                        {R"("3000000000")", Err{kTooLarge}},
                                                        {R"("-2147483649")", Err{kTooSmall}},
                                                    });
}

// ---- Value descriptions in "invalid type" ------------------------------------------------

TEST(RequestErrors, InvalidTypeDescribesTheValue) {
  // Floats are described without an exponent, from their shortest digits, and whole ones end in
  // ".0": 2.4e1 becomes `24.0`. Past those digits zeros are filled in, so 2 to the power 64 shows
  // as 18446744073709552000.0 and not as its exact value. Strings escape quotes, backslashes and
  // control characters, but leave "é" and "/" alone.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"5", "integer `5`"},
      {"-5", "integer `-5`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"24.0", "floating point `24.0`"},
      {"2.4e1", "floating point `24.0`"},
      {"0.1", "floating point `0.1`"},
      {"-1.5e-7", "floating point `-0.00000015`"},
      {"1e21", "floating point `1000000000000000000000.0`"},
      {"1.2345678901234568e20", "floating point `123456789012345680000.0`"},
      {"-0.0", "floating point `-0.0`"},
      // The parser keeps integers beyond 64 bits as floats, so they read as floating point.
      {"18446744073709551616", "floating point `18446744073709552000.0`"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"null", "null"},
      {"[1]", "sequence"},
      {"{}", "map"},
      {R"("x")", R"(string "x")"},
      {R"("")", R"(string "")"},
      {R"("a\"b\\c")", R"(string "a\"b\\c")"},
      {R"("line\nnext\ttab")", R"(string "line\nnext\ttab")"},
      {R"("é/雪")", "string \"é/雪\""},
  };
  // Each value is tried in a boolean field and in a string field. It is skipped only where its
  // kind is the right one, so each row is checked at least once.
  for (const auto& [value, described] : rows) {
    SCOPED_TRACE(value);
    json req = minimal_request();
    req["isPreview"] = json::parse(value);
    if (!req["isPreview"].is_boolean()) {
      EXPECT_EQ(request_error(req), "invalid type: " + described + ", expected a boolean");
    }
    // The first field has to go before the second is tried. "isPreview" sorts before "outputPath",
    // so its error would be reported in place of the one wanted here.
    req.erase("isPreview");
    req["outputPath"] = json::parse(value);
    if (!req["outputPath"].is_string()) {
      EXPECT_EQ(request_error(req), "invalid type: " + described + ", expected a string");
    }
  }
}

// ---- Records ------------------------------------------------------------------------------

TEST(RequestRecords, PrepareFFmpegRequest) {
  // A video that reads, for joining into the rows, so that the only faults in a request are those
  // the row puts there. An empty stream list is accepted at this stage.
  const std::string video = R"({"path": "/in.mp4", "streams": [], "format": {"duration": 1}})";
  // Missing keys are reported as video, outputPath, options, the order of the members. In the
  // array form the length in the message is the index of the first element that has no value and
  // no default: `[video]` has one element, isPreview at index 1 falls back to false, and
  // outputPath at index 2 gives "invalid length 2".
  run_cases<PrepareFFmpegRequest>({
      {"{}", Err{"missing field `video`"}},
      {R"({"video": )" + video + "}", Err{"missing field `outputPath`"}},
      {R"({"video": )" + video + R"(, "outputPath": "/o.mp4"})", Err{"missing field `options`"}},
      {R"({"video": )" + video + R"(, "outputPath": "/o.mp4", "options": {}})",
       R"({"isPreview": false, "encoder": null, "outputPath": "/o.mp4",
           "video": {"path": "/in.mp4", "streams": [], "format": {"duration": 1, "bit_rate": null}}})"},
      {R"({"video": )" + video + R"(, "outputPath": "", "options": {}, "isPreview": true,
           "encoder": "libx264"})",
       R"({"isPreview": true, "encoder": "libx264", "outputPath": ""})"},
      {R"({"video": )" + video + R"(, "outputPath": "o", "options": {}, "encoder": null})",
       R"({"encoder": null})"},
      {R"({"video": )" + video + R"(, "outputPath": "o", "options": {}, "IsPreview": true,
           "jobId": 3, "extra": {"anything": [null]}})",
       R"({"isPreview": false})"},
      {R"({"video": )" + video + R"(, "outputPath": "o", "options": {}, "encoder": 5})",
       Err{"invalid type: integer `5`, expected a string"}},
      {R"({"video": )" + video + R"(, "outputPath": "o", "options": {}, "isPreview": null})",
       Err{"invalid type: null, expected a boolean"}},
      {R"({"video": )" + video + R"(, "outputPath": "o", "options": {}, "isPreview": 0})",
       Err{"invalid type: integer `0`, expected a boolean"}},
      {R"({"video": )" + video + R"(, "outputPath": "o", "options": {}, "isPreview": "true"})",
       Err{"invalid type: string \"true\", expected a boolean"}},
      {R"({"video": )" + video + R"(, "outputPath": "o", "options": 5})",
       Err{"invalid type: integer `5`, expected struct FFmpegOptions"}},
      {R"({"video": )" + video + R"(, "outputPath": "o", "options": null})",
       Err{"invalid type: null, expected struct FFmpegOptions"}},
      // Keys are read in byte order whatever the text's order: encoder before options.
      {R"({"options": 5, "video": )" + video + R"(, "outputPath": "o", "encoder": 5})",
       Err{"invalid type: integer `5`, expected a string"}},
      // Present keys are read before missing ones are reported.
      {R"({"video": {"path": 1}})", Err{"invalid type: integer `1`, expected a string"}},
      {R"({"video": 5})", Err{"invalid type: integer `5`, expected struct VideoInfo"}},
      // A nested error names only the innermost key.
      {R"({"video": {"path": "p", "streams": [], "format": {}}, "outputPath": "o", "options": {}})",
       Err{"missing field `duration`"}},
      {"5", Err{"invalid type: integer `5`, expected struct PrepareFFmpegRequest"}},
      {"null", Err{"invalid type: null, expected struct PrepareFFmpegRequest"}},
      {R"("{}")", Err{"invalid type: string \"{}\", expected struct PrepareFFmpegRequest"}},
      // Array form.
      {"[" + video + R"(, false, "/o.mp4", {}])",
       R"({"isPreview": false, "outputPath": "/o.mp4", "encoder": null})"},
      {"[" + video + R"(, true, "/o.mp4", {}, "cpu"])", R"({"isPreview": true, "encoder": "cpu"})"},
      {"[" + video + "]",
       Err{"invalid length 2, expected struct PrepareFFmpegRequest with 5 elements"}},
      {"[]", Err{"invalid length 0, expected struct PrepareFFmpegRequest with 5 elements"}},
      {"[" + video + R"(, false, "/o.mp4", {}, null, 1])",
       Err{"invalid length 6, expected fewer elements in array"}},
      {"[" + video + R"(, null, "/o.mp4", {}])", Err{"invalid type: null, expected a boolean"}},
      // The elements are read before the length is judged.
      {"[" + video + R"(, false, 7, {}, null, 1])",
       Err{"invalid type: integer `7`, expected a string"}},
  });
}

// In the array form `["p", [], {"duration": 1}]` reports length 4 though it has three elements:
// fps at index 3 may be left out, and subtitleInfo at index 4 may not. In the object form both may
// be absent. The entries of `streams` are compared whole, hence the long list of nulls in the
// probe row.
TEST(RequestRecords, VideoInfo) {
  run_cases<VideoInfo>({
      // Missing keys are reported in member order (path, streams, format), not key order.
      {"{}", Err{"missing field `path`"}},
      {R"({"format": {"duration": 1}, "streams": []})", Err{"missing field `path`"}},
      {R"({"path": "p", "format": {"duration": 1}})", Err{"missing field `streams`"}},
      {R"({"path": "p", "streams": []})", Err{"missing field `format`"}},
      {R"({"streams": 5})", Err{"invalid type: integer `5`, expected a sequence"}},
      {R"({"path": "p", "streams": null, "format": {"duration": 1}})",
       Err{"invalid type: null, expected a sequence"}},
      {R"({"path": "p", "streams": {}, "format": {"duration": 1}})",
       Err{"invalid type: map, expected a sequence"}},
      {R"({"path": "p", "streams": [5], "format": {"duration": 1}})",
       Err{"invalid type: integer `5`, expected struct Stream"}},
      {R"({"path": "p", "streams": [{"codec_type": "video"}, {}], "format": {"duration": 1}})",
       Err{"missing field `codec_type`"}},
      {R"({"path": "p", "streams": [], "format": "x"})",
       Err{"invalid type: string \"x\", expected struct Format"}},
      {R"({"path": "p", "streams": [], "format": {"duration": 1}})",
       R"({"path": "p", "streams": [], "fps": null, "subtitleInfo": null})"},
      {R"({"path": "p", "streams": [], "format": {"duration": 1}, "fps": "30", "subtitleInfo": null})",
       R"({"fps": 30, "subtitleInfo": null})"},
      {R"({"path": "p", "streams": [], "format": {"duration": 1}, "fps": ""})", R"({"fps": null})"},
      {R"({"path": "p", "streams": [], "format": {"duration": 1}, "fps": true})", Err{F}},
      {R"({"path": "p", "streams": [], "format": {"duration": 1}, "subtitleInfo": {}})",
       Err{"missing field `path`"}},
      {R"({"path": "p", "streams": [], "format": {"duration": 1}, "subtitleInfo": {"path": "/s.srt"}})",
       R"({"subtitleInfo": {"path": "/s.srt"}})"},
      // The page's record as the probe filled it: every key but five is ignored.
      {R"({"name": "in.mp4", "path": "/v/in.mp4", "url": "media://x", "corrupted": false,
           "error_message": null, "fps": 25,
           "format": {"filename": "/v/in.mp4", "nb_streams": 2, "format_name": "mov,mp4",
                      "duration": "10.010000", "size": "1000", "bit_rate": "799200",
                      "tags": {"encoder": "Lavf59"}},
           "streams": [{"index": 0, "codec_type": "video", "codec_name": "h264", "width": 640,
                        "coded_width": 640, "coded_height": 368, "avg_frame_rate": "25/1"},
                       {"index": 1, "codec_type": "audio", "sample_rate": "44100"}]})",
       R"({"path": "/v/in.mp4", "fps": 25,
           "format": {"duration": 10.01, "bit_rate": 799200},
           "streams": [{"codec_type": "video", "coded_width": 640, "coded_height": 368,
                        "width": 640, "height": null, "rotation": null,
                        "sample_aspect_ratio": null, "avg_frame_rate": "25/1",
                        "r_frame_rate": null, "field_order": null},
                       {"codec_type": "audio", "coded_width": null, "coded_height": null,
                        "width": null, "height": null, "rotation": null,
                        "sample_aspect_ratio": null, "avg_frame_rate": null,
                        "r_frame_rate": null, "field_order": null}]})"},
      // Array form: subtitleInfo has no default there, fps has.
      {R"(["p", [], {"duration": 1}, 30, {"path": "s"}])",
       R"({"fps": 30, "subtitleInfo": {"path": "s"}})"},
      {R"(["p", [], {"duration": 1}, 30])",
       Err{"invalid length 4, expected struct VideoInfo with 5 elements"}},
      {R"(["p", [], {"duration": 1}])",
       Err{"invalid length 4, expected struct VideoInfo with 5 elements"}},
      {R"(["p", []])", Err{"invalid length 2, expected struct VideoInfo with 5 elements"}},
      {R"(["p", [], ["1.5"], null, null])",
       R"({"format": {"duration": 1.5}, "subtitleInfo": null})"},
      {"true", Err{"invalid type: boolean `true`, expected struct VideoInfo"}},
  });
}

// The array form takes only codec_type, coded_width and coded_height, so a fourth element is an
// error and the other members stay without a value. The coded sizes are strict, while a bad
// `width` in the same record reads as none.
TEST(RequestRecords, Stream) {
  run_cases<Stream>({
      {R"({"codec_type": "video", "coded_width": 1920, "coded_height": "1080"})",
       R"({"codec_type": "video", "coded_width": 1920, "coded_height": 1080})"},
      {R"({"codec_type": "video"})", R"({"coded_width": null, "coded_height": null})"},
      {R"({"codec_type": "video", "coded_width": null, "coded_height": ""})",
       R"({"coded_width": null, "coded_height": null})"},
      {R"({"codec_type": "video", "coded_width": 1920.0})", Err{I}},
      {R"({"codec_type": "video", "coded_height": true})", Err{I}},
      {R"({"codec_type": "video", "coded_height": "1080p"})", Err{kBadDigit}},
      {R"({"codec_type": "", "width": "x", "coded_widthx": []})", R"({"codec_type": ""})"},
      {R"({"coded_width": 1})", Err{"missing field `codec_type`"}},
      // "codec_type" sorts before "coded_height", so its error is the one reported.
      {R"({"coded_height": [], "codec_type": 1})",
       Err{"invalid type: integer `1`, expected a string"}},
      {R"({"coded_height": [], "codec_type": "video"})", Err{I}},
      {R"({"codec_type": 1})", Err{"invalid type: integer `1`, expected a string"}},
      {R"(["audio"])", R"({"codec_type": "audio", "coded_width": null, "coded_height": null})"},
      {R"(["video", "640", 360])", R"({"coded_width": 640, "coded_height": 360})"},
      {"[]", Err{"invalid length 0, expected struct Stream with 3 elements"}},
      {R"(["video", 1, 2, 3])", Err{"invalid length 4, expected fewer elements in array"}},
      {"null", Err{"invalid type: null, expected struct Stream"}},
  });
}

// The probe's picture keys: the frame size, the display rotation and the pixel shape. They only
// steer the graph, so a value of an unexpected kind reads as no value instead of failing.
TEST(RequestRecords, StreamPictureKeys) {
  // A rotation in side_data_list wins over tags.rotate: with "180" in the tags and -90 in the list
  // the result is -90. The list is searched past entries that have no rotation or are not objects,
  // and a list that is not an array is ignored. A size text too large for 32 bits also reads as
  // none.
  run_cases<Stream>({
      {R"({"codec_type": "video", "coded_width": 0, "coded_height": 0, "width": 720,
           "height": "576", "sample_aspect_ratio": "16:15"})",
       R"({"coded_width": 0, "width": 720, "height": 576, "sample_aspect_ratio": "16:15",
           "rotation": null})"},
      {R"({"codec_type": "video", "avg_frame_rate": "210/11", "r_frame_rate": "30/1"})",
       R"({"avg_frame_rate": "210/11", "r_frame_rate": "30/1"})"},
      {R"({"codec_type": "video", "avg_frame_rate": 30, "r_frame_rate": null})",
       R"({"avg_frame_rate": null, "r_frame_rate": null})"},
      {R"({"codec_type": "video", "field_order": "tt"})", R"({"field_order": "tt"})"},
      {R"({"codec_type": "video", "field_order": 1})", R"({"field_order": null})"},
      {R"({"codec_type": "video", "side_data_list": [{"side_data_type": "Display Matrix",
           "displaymatrix": "...", "rotation": -90}]})",
       R"({"rotation": -90})"},
      {R"({"codec_type": "video", "tags": {"rotate": "90", "language": "und"}})",
       R"({"rotation": 90})"},
      {R"({"codec_type": "video", "tags": {"rotate": "180"},
           "side_data_list": [{"rotation": -90}]})",
       R"({"rotation": -90})"},
      {R"({"codec_type": "video", "side_data_list": [{"side_data_type": "x"}, 5,
           {"rotation": "270"}]})",
       R"({"rotation": 270})"},
      {R"({"codec_type": "video", "width": 1.5, "height": [], "side_data_list": {"rotation": 90},
           "tags": {"rotate": "x"}, "sample_aspect_ratio": 4})",
       R"({"width": null, "height": null, "rotation": null, "sample_aspect_ratio": null})"},
      {R"({"codec_type": "video", "width": "99999999999", "tags": "rotate=90"})",
       R"({"width": null, "rotation": null})"},
  });
}

// duration uses the strict rules, so "" and null fail there, while for bit_rate both mean no
// value. "N/A" fails for either. Key names are case sensitive, which is why the bad "Duration"
// goes unread.
TEST(RequestRecords, Format) {
  run_cases<Format>({
      {R"({"duration": "12.5"})", R"({"duration": 12.5, "bit_rate": null})"},
      {R"({"duration": 12})", R"({"duration": 12})"},
      {R"({"duration": ""})", Err{kEmptyFloat}},
      {R"({"duration": null})", Err{F}},
      {R"({"duration": "N/A"})", Err{kBadFloat}},
      {R"({"bit_rate": "1"})", Err{"missing field `duration`"}},
      {R"({"duration": 1, "bit_rate": "N/A"})", Err{kBadFloat}},
      {R"({"duration": 1, "bit_rate": ""})", R"({"bit_rate": null})"},
      {R"({"duration": 1, "bit_rate": null})", R"({"bit_rate": null})"},
      {R"({"duration": 1, "bit_rate": "799200"})", R"({"bit_rate": 799200})"},
      {R"({"duration": 1, "bit_rate": {}})", Err{F}},
      {R"({"duration": 1, "size": null, "tags": 5, "Duration": "x"})", R"({"duration": 1})"},
      {R"(["12.5"])", R"({"duration": 12.5, "bit_rate": null})"},
      {"[]", Err{"invalid length 0, expected struct Format with 2 elements"}},
      {"[1, 2, 3]", Err{"invalid length 3, expected fewer elements in array"}},
      {"1.5", Err{"invalid type: floating point `1.5`, expected struct Format"}},
  });
}

// Pins the singular "1 element" as well: the message has to change its wording for a record with
// one member.
TEST(RequestRecords, SubtitleInfo) {
  run_cases<SubtitleInfo>({
      {R"({"path": "/s.srt", "lang": 1})", R"({"path": "/s.srt"})"},
      {"{}", Err{"missing field `path`"}},
      {R"({"path": null})", Err{"invalid type: null, expected a string"}},
      {R"(["/s.srt"])", R"({"path": "/s.srt"})"},
      {"[]", Err{"invalid length 0, expected struct SubtitleInfo with 1 element"}},
      {R"(["/a", "/b"])", Err{"invalid length 2, expected fewer elements in array"}},
  });
}

// Three inputs must stay apart. With audioOptions absent volumeLevelMin is 0, with `{}` it is the
// default 80, and with the group set to null the read fails.
TEST(RequestRecords, FFmpegOptions) {
  // A missing group is all-empty, not its defaults.
  const json empty = as_json(FFmpegOptions{});
  // The table below compares against this same empty value, so it could not notice if the struct's
  // members gained initial values. These lines pin the empty state by literal values.
  EXPECT_EQ(empty["watermarkOptions"]["watermarkSize"], 0.0);
  EXPECT_EQ(empty["watermarkOptions"]["watermarkPosition"], "");
  EXPECT_EQ(empty["subtitleOptions"]["hardcodingSubtitleFontColor"], "");
  EXPECT_EQ(empty["metadataOptions"]["metadataMode"], "");
  // The rows that use empty.dump() name each member, so they check the complete record. In the
  // array form the groups may stop early, and those left out are all-empty too, as volumeLevelMin
  // 0 in the one-element row shows.
  run_cases<FFmpegOptions>({
      {"{}", empty.dump()},
      {"[]", empty.dump()},
      {R"({"unknownOptions": null})", empty.dump()},
      {R"({"audioOptions": {}})",
       R"({"audioOptions": {"addBackgroundMusic": false, "adjustVolume": false, "musicFile": null,
           "volumeLevelMin": 80, "volumeLevelMax": 100,
           "backgroundMusicVolumeMin": 20, "backgroundMusicVolumeMax": 40},
           "watermarkOptions": {"watermarkSize": 0, "watermarkPosition": ""}})"},
      {R"([{"enableConcat": true}])",
       R"({"videoConcatOptions": {"enableConcat": true}, "audioOptions": {"volumeLevelMin": 0}})"},
      {"[{}, {}, {}, {}, {}, {}, {}, {}, {}, {}]",
       Err{"invalid length 10, expected fewer elements in array"}},
      // The groups are read in key order: audioOptions's error before watermarkOptions's.
      {R"({"watermarkOptions": 1, "audioOptions": 2})",
       Err{"invalid type: integer `2`, expected struct AudioOptions"}},
  });
  // Null is not missing: an error naming the group's type.
  const std::vector<std::pair<std::string, std::string>> groups = {
      {"videoConcatOptions", "VideoConcatOptions"},
      {"audioOptions", "AudioOptions"},
      {"watermarkOptions", "WatermarkOptions"},
      {"subtitleOptions", "SubtitleOptions"},
      {"scrollingTextOptions", "ScrollingTextOptions"},
      {"videoEffectsOptions", "VideoEffectsOptions"},
      {"metadataOptions", "MetadataOptions"},
      {"videoSpeedOptions", "VideoSpeedOptions"},
      {"randomScalingOptions", "RandomScalingOptions"},
  };
  for (const auto& [key, type] : groups) {
    // The braces build an object with the one key, so each group is tested alone and no other
    // group's error can come first.
    run_cases<FFmpegOptions>({
        {json{{key, nullptr}}.dump(), Err{"invalid type: null, expected struct " + type}},
        {json{{key, "on"}}.dump(), Err{"invalid type: string \"on\", expected struct " + type}},
    });
  }
}

// concatMode is taken as any text, even an empty one, and is not checked against known modes. `[]`
// reports length 1: enableConcat at index 0 has a default, and concatVideoPath at index 1 has
// none.
TEST(RequestRecords, VideoConcatOptions) {
  run_cases<VideoConcatOptions>({
      {"{}", R"({"enableConcat": false, "concatVideoPath": null, "concatMode": null})"},
      {R"({"enableConcat": true, "concatVideoPath": "/dir", "concatMode": "vertical"})",
       R"({"enableConcat": true, "concatVideoPath": "/dir", "concatMode": "vertical"})"},
      {R"({"concatVideoPath": null, "concatMode": ""})",
       R"({"concatVideoPath": null, "concatMode": ""})"},
      {R"({"enableConcat": "true"})", Err{"invalid type: string \"true\", expected a boolean"}},
      {R"({"concatMode": ["horizontal"]})", Err{"invalid type: sequence, expected a string"}},
      // Array form: the two optional texts have no default there.
      {"[true]", Err{"invalid length 1, expected struct VideoConcatOptions with 3 elements"}},
      {R"([true, "/dir"])",
       Err{"invalid length 2, expected struct VideoConcatOptions with 3 elements"}},
      {R"([true, null, null])", R"({"enableConcat": true, "concatMode": null})"},
      {"[]", Err{"invalid length 1, expected struct VideoConcatOptions with 3 elements"}},
  });
}

// In the array form the three leading members must be reached, because musicFile at index 1 has no
// default there. After them the four volumes fall back to 80, 100, 20 and 40, just as for absent
// keys.
TEST(RequestRecords, AudioOptions) {
  run_cases<AudioOptions>({
      {"{}", R"({"addBackgroundMusic": false, "musicFile": null, "adjustVolume": false,
                 "volumeLevelMin": 80, "volumeLevelMax": 100,
                 "backgroundMusicVolumeMin": 20, "backgroundMusicVolumeMax": 40})"},
      // A present key goes through its reader: "", null and 90.5 give 0, never the default.
      {R"({"volumeLevelMin": "", "volumeLevelMax": null, "backgroundMusicVolumeMin": 90.5,
           "backgroundMusicVolumeMax": "35"})",
       R"({"volumeLevelMin": 0, "volumeLevelMax": 0, "backgroundMusicVolumeMin": 0,
           "backgroundMusicVolumeMax": 35})"},
      {R"({"adjustVolume": true, "volumeLevelMin": "90", "volumeLevelMax": "+150"})",
       R"({"adjustVolume": true, "volumeLevelMin": 90, "volumeLevelMax": 150})"},
      // Min above max is kept as sent.
      {R"({"volumeLevelMin": 150, "volumeLevelMax": "-5"})",
       R"({"volumeLevelMin": 150, "volumeLevelMax": -5})"},
      {R"({"volumeLevelMin": "3000000000"})", Err{kTooLarge}},
      // "backgroundMusicVolumeMax" sorts before "volumeLevelMin": its error is reported.
      {R"({"volumeLevelMin": "3000000000", "backgroundMusicVolumeMax": "x"})", Err{kBadDigit}},
      {R"({"musicFile": 3})", Err{"invalid type: integer `3`, expected a string"}},
      {"[false]", Err{"invalid length 1, expected struct AudioOptions with 7 elements"}},
      {R"([true, "/music", true])",
       R"({"addBackgroundMusic": true, "musicFile": "/music", "adjustVolume": true,
           "volumeLevelMin": 80, "backgroundMusicVolumeMax": 40})"},
  });
}

// Absent and empty differ: without the key watermarkOpacity is 0.8, with "" it is 0. Code that
// wants the default has to leave the key out. Texts such as watermarkPosition refuse null, while
// watermarkFile may have no value.
TEST(RequestRecords, WatermarkOptions) {
  run_cases<WatermarkOptions>({
      {"{}", R"({"mediaWatermark": false, "watermarkFile": null, "watermarkSize": 10,
                 "watermarkPosition": "bottom-right", "customX": 0, "customY": 0,
                 "watermarkOpacity": 0.8})"},
      {R"({"watermarkOpacity": "0.5", "watermarkSize": "25", "customX": ".5", "customY": "5."})",
       R"({"watermarkOpacity": 0.5, "watermarkSize": 25, "customX": 0.5, "customY": 5})"},
      {R"({"watermarkOpacity": "", "watermarkSize": null, "customX": {}})",
       R"({"watermarkOpacity": 0, "watermarkSize": 0, "customX": 0})"},
      {R"({"watermarkOpacity": "abc"})", Err{kBadFloat}},
      {R"({"watermarkOpacity": "0,5"})", Err{kBadFloat}},
      // The default applies to an absent key only.
      {R"({"watermarkPosition": null})", Err{"invalid type: null, expected a string"}},
      {R"({"watermarkPosition": "", "watermarkFile": ""})",
       R"({"watermarkPosition": "", "watermarkFile": ""})"},
      {"[true]", Err{"invalid length 1, expected struct WatermarkOptions with 7 elements"}},
      {R"([true, "/w.png", "30"])",
       R"({"mediaWatermark": true, "watermarkFile": "/w.png", "watermarkSize": 30,
           "watermarkPosition": "bottom-right", "watermarkOpacity": 0.8})"},
  });
  // Out-of-range floats are kept: infinity from a text.
  auto w = read_record<WatermarkOptions>(
      json::parse(R"({"watermarkOpacity": "INF", "customX": "-1e999"})"));
  // Checked on the struct and not through a table, because JSON text has no way to write infinity
  // as a number. The reader does not limit the value, so code that uses the opacity or the
  // position has to expect it.
  EXPECT_EQ(w.watermarkOpacity, kInf);
  EXPECT_EQ(w.customX, -kInf);
}

// The colour is taken as any text, so a reader of this record cannot rely on its form. Since each
// member has a default in the array form, `[]` is accepted here, unlike in the records with an
// optional text.
TEST(RequestRecords, SubtitleOptions) {
  EXPECT_EQ(default_subtitle_font_color(), "#FFFFFF");
  run_cases<SubtitleOptions>({
      {"{}", R"({"hardcodingSubtitle": false, "hardcodingSubtitleFontSize": 24,
                 "hardcodingSubtitleFontColor": "#FFFFFF"})"},
      {R"({"hardcodingSubtitle": true, "hardcodingSubtitleFontSize": "32",
           "hardcodingSubtitleFontColor": "not a colour"})",
       R"({"hardcodingSubtitle": true, "hardcodingSubtitleFontSize": 32,
           "hardcodingSubtitleFontColor": "not a colour"})"},
      {R"({"hardcodingSubtitleFontColor": null})", Err{"invalid type: null, expected a string"}},
      {"[]", R"({"hardcodingSubtitleFontSize": 24, "hardcodingSubtitleFontColor": "#FFFFFF"})"},
  });
}

// Neither the direction nor the colours are checked: "sideways" is kept as sent. scrollSpeedMin
// shows the three cases again: absent gives 1, "" gives 0, and a number text gives its value.
TEST(RequestRecords, ScrollingTextOptions) {
  run_cases<ScrollingTextOptions>({
      {"{}", R"({"enable": false, "text": null, "fontSize": 30, "fontColor": "#FFFFFF",
                 "enableBackground": false, "backgroundColor": "#000000",
                 "backgroundOpacity": 0.5, "scrolling": false, "scrollDirection": "right",
                 "scrollSpeedMin": 1, "scrollSpeedMax": 3})"},
      {R"({"enable": true, "text": "", "fontSize": "48", "backgroundOpacity": "0.25",
           "scrollDirection": "sideways", "scrollSpeedMin": "", "scrollSpeedMax": "9"})",
       R"({"enable": true, "text": "", "fontSize": 48, "backgroundOpacity": 0.25,
           "scrollDirection": "sideways", "scrollSpeedMin": 0, "scrollSpeedMax": 9})"},
      {R"({"text": 1})", Err{"invalid type: integer `1`, expected a string"}},
      {R"({"fontColor": false})", Err{"invalid type: boolean `false`, expected a string"}},
      {R"({"scrolling": 1})", Err{"invalid type: integer `1`, expected a boolean"}},
      {"[true]", Err{"invalid length 1, expected struct ScrollingTextOptions with 11 elements"}},
      {R"([true, "hi"])",
       R"({"enable": true, "text": "hi", "fontSize": 30, "fontColor": "#FFFFFF",
           "backgroundColor": "#000000", "scrollDirection": "right", "scrollSpeedMax": 3})"},
  });
}

// A text with a unit, such as "1s", fails as a whole and is not read up to the first letter. The
// array form may stop after any element, because each member has a default there.
TEST(RequestRecords, VideoEffectsOptions) {
  run_cases<VideoEffectsOptions>({
      {"{}", R"({"videoFadeEffect": false, "fadeInDurationMin": 0, "fadeInDurationMax": 1,
                 "fadeOutDurationMin": 0, "fadeOutDurationMax": 1})"},
      {R"({"videoFadeEffect": true, "fadeInDurationMin": "1.5", "fadeInDurationMax": 2,
           "fadeOutDurationMin": "", "fadeOutDurationMax": "0.3"})",
       R"({"videoFadeEffect": true, "fadeInDurationMin": 1.5, "fadeInDurationMax": 2,
           "fadeOutDurationMin": 0, "fadeOutDurationMax": 0.3})"},
      {R"({"fadeInDurationMax": "1s"})", Err{kBadFloat}},
      {R"({"videoFadeEffect": null})", Err{"invalid type: null, expected a boolean"}},
      {R"([true, 0.5])", R"({"videoFadeEffect": true, "fadeInDurationMin": 0.5,
                           "fadeInDurationMax": 1, "fadeOutDurationMax": 1})"},
  });
}

// For customFields no value and an empty list are different results, and the table keeps them
// apart as `null` and `[]`. The list's entries may mix the object form and the array form, and one
// bad entry fails the whole record.
TEST(RequestRecords, MetadataOptions) {
  run_cases<MetadataOptions>({
      {"{}", R"({"metadataMode": "preserve", "customMetadata": null, "customFields": null})"},
      {R"({"metadataMode": ""})", R"({"metadataMode": ""})"},
      {R"({"metadataMode": null})", Err{"invalid type: null, expected a string"}},
      // customMetadata is any JSON, kept as sent; null is none.
      {R"({"customMetadata": 5})", R"({"customMetadata": 5})"},
      {R"({"customMetadata": "x"})", R"({"customMetadata": "x"})"},
      {R"({"customMetadata": []})", R"({"customMetadata": []})"},
      {R"({"customMetadata": {}})", R"({"customMetadata": {}})"},
      {R"({"customMetadata": {"title": "T", "n": [1, {"a": null}], "e": ""}})",
       R"({"customMetadata": {"title": "T", "n": [1, {"a": null}], "e": ""}})"},
      {R"({"customMetadata": null})", R"({"customMetadata": null})"},
      {R"({"customFields": null})", R"({"customFields": null})"},
      {R"({"customFields": []})", R"({"customFields": []})"},
      {R"({"customFields": [{"key": "a", "value": "b"}, ["c", ""]]})",
       R"({"customFields": [{"key": "a", "value": "b"}, {"key": "c", "value": ""}]})"},
      {R"({"customFields": [{"key": "a"}]})", Err{"missing field `value`"}},
      {R"({"customFields": {}})", Err{"invalid type: map, expected a sequence"}},
      {R"({"customFields": [null]})", Err{"invalid type: null, expected struct CustomField"}},
      {"[]", R"({"metadataMode": "preserve", "customMetadata": null, "customFields": null})"},
      {R"(["custom", {"k": "v"}])", R"({"metadataMode": "custom", "customMetadata": {"k": "v"}})"},
  });
}

TEST(RequestRecords, DeeplyNestedCustomMetadataIsKeptWithoutRecursion) {
  // Deep enough that a recursive copy overflows the stack of a worker thread.
  const int depth = 200000;
  // The result is 200000 nested one-element arrays with the number 7 at the centre. The shared
  // table runner is no use here, because it converts the record with a recursive copy.
  std::string text =
      R"({"customMetadata": )" + std::string(depth, '[') + "7" + std::string(depth, ']') + "}";
  // The library's parser keeps its own stack of open arrays and does not recurse, so depth is no
  // problem at this step. What is tested is how the reader takes the value over from `v`, which is
  // const and so cannot simply be moved from.
  const json v = json::parse(text);
  const auto m = read_record<MetadataOptions>(v);
  // Has to stop the test on failure, as the next line dereferences the optional.
  ASSERT_TRUE(m.customMetadata.has_value());
  // Walks by pointer, since copying a level into a local variable would recurse through everything
  // below it.
  const json* at = &*m.customMetadata;
  int levels = 0;
  // Ends at the first value that is not a one-element array, which for an intact record is the
  // number at the centre. A level lost or added on the way would show in the count.
  while (at->is_array() && at->size() == 1) {
    at = &(*at)[0];
    ++levels;
  }
  EXPECT_EQ(levels, depth);
  EXPECT_EQ(*at, 7);
}

// Both members are required but may be empty. An empty object names `key` first, following the
// member order, and unknown keys such as `id` are ignored.
TEST(RequestRecords, CustomField) {
  run_cases<CustomField>({
      {R"({"key": "title", "value": "My video", "id": 3})",
       R"({"key": "title", "value": "My video"})"},
      {R"({"key": "", "value": ""})", R"({"key": "", "value": ""})"},
      {"{}", Err{"missing field `key`"}},
      {R"({"value": "v"})", Err{"missing field `key`"}},
      {R"({"key": "k"})", Err{"missing field `value`"}},
      {R"({"key": 1, "value": "v"})", Err{"invalid type: integer `1`, expected a string"}},
      {R"(["k", "v"])", R"({"key": "k", "value": "v"})"},
      {R"(["k"])", Err{"invalid length 1, expected struct CustomField with 2 elements"}},
      {R"(["k", "v", "w"])", Err{"invalid length 3, expected fewer elements in array"}},
      {"5", Err{"invalid type: integer `5`, expected struct CustomField"}},
  });
}

// The speeds follow the lenient rules, so "" and null give 0 and not the defaults 0.8 and 1.2.
// Code that divides by a speed has to allow for that zero.
TEST(RequestRecords, VideoSpeedOptions) {
  run_cases<VideoSpeedOptions>({
      {"{}", R"({"adjustSpeed": false, "speedMin": 0.8, "speedMax": 1.2})"},
      {R"({"adjustSpeed": true, "speedMin": "1.35", "speedMax": 2})",
       R"({"adjustSpeed": true, "speedMin": 1.35, "speedMax": 2})"},
      {R"({"speedMin": "", "speedMax": null})", R"({"speedMin": 0, "speedMax": 0})"},
      {R"({"speedMin": "1.2x"})", Err{kBadFloat}},
      {"[true]", R"({"adjustSpeed": true, "speedMin": 0.8, "speedMax": 1.2})"},
      {"[true, 1, 2, 3]", Err{"invalid length 4, expected fewer elements in array"}},
  });
}

// segmentCount shows how form decides the outcome: the JSON number 8.0 is no integer and gives 0,
// while the text "8.0" is an error. Neither gives the default 5, which is for an absent key.
TEST(RequestRecords, RandomScalingOptions) {
  run_cases<RandomScalingOptions>({
      {"{}", R"({"enableRandomScaling": false, "segmentCount": 5, "scaleMin": 1.0,
                 "scaleMax": 1.3, "segmentDurationMin": 1.0, "segmentDurationMax": 3.0})"},
      {R"({"enableRandomScaling": true, "segmentCount": "8", "scaleMin": "1.05",
           "scaleMax": 1.5, "segmentDurationMin": "0.5", "segmentDurationMax": "5"})",
       R"({"enableRandomScaling": true, "segmentCount": 8, "scaleMin": 1.05, "scaleMax": 1.5,
           "segmentDurationMin": 0.5, "segmentDurationMax": 5})"},
      {R"({"segmentCount": 8.0})", R"({"segmentCount": 0})"},
      {R"({"segmentCount": "8.0"})", Err{kBadDigit}},
      {R"({"enableRandomScaling": 1})", Err{"invalid type: integer `1`, expected a boolean"}},
      {R"([true, "3"])", R"({"enableRandomScaling": true, "segmentCount": 3, "scaleMax": 1.3})"},
  });
}

// ---- Feature tags -------------------------------------------------------------------------

TEST(RequestFeatures, UsedFeatures) {
  // Ten settings are switched on here but only nine tags are expected, because hardcoded subtitles
  // have no tag. The row with only that switch confirms it.
  const std::string all_on = R"({
      "videoEffectsOptions": {"videoFadeEffect": true},
      "videoSpeedOptions": {"adjustSpeed": true},
      "randomScalingOptions": {"enableRandomScaling": true},
      "videoConcatOptions": {"enableConcat": true},
      "audioOptions": {"adjustVolume": true, "addBackgroundMusic": true},
      "watermarkOptions": {"mediaWatermark": true},
      "scrollingTextOptions": {"enable": true},
      "subtitleOptions": {"hardcodingSubtitle": true},
      "metadataOptions": {"metadataMode": "custom"}})";
  struct Row {
    std::string options;
    // The order of the tags is part of the expectation. It does not follow the sorted group names:
    // audioOptions sorts before videoConcatOptions, and yet "concat" comes before "volume".
    std::vector<std::string_view> tags;
  };
  // The metadata mode is compared exactly: "remove" gives a tag, "Remove" does not. Unknown, empty
  // and "preserve" modes give none, and neither does an empty group.
  const std::vector<Row> rows = {
      {"{}", {}},
      {all_on,
       {"fade", "speed", "random_scaling", "concat", "volume", "background_music", "watermark",
        "scrolling_text", "metadata_custom"}},
      {R"({"metadataOptions": {"metadataMode": "remove"}})", {"metadata_remove"}},
      {R"({"metadataOptions": {"metadataMode": "Remove"}})", {}},
      {R"({"metadataOptions": {"metadataMode": "preserve"}})", {}},
      {R"({"metadataOptions": {"metadataMode": ""}})", {}},
      {R"({"metadataOptions": {}})", {}},
      {R"({"subtitleOptions": {"hardcodingSubtitle": true}})", {}},
      // Only the switches count, whether or not the builder can use them.
      {R"({"audioOptions": {"adjustVolume": true}, "videoConcatOptions": {"enableConcat": true}})",
       {"concat", "volume"}},
      {R"({"watermarkOptions": {"mediaWatermark": true, "watermarkFile": null},
           "scrollingTextOptions": {"enable": true, "text": ""}})",
       {"watermark", "scrolling_text"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.options);
    json req = minimal_request();
    // Replaces the empty options of the minimal request, so groups that a row does not name are
    // absent and their switches are off.
    req["options"] = json::parse(r.options);
    EXPECT_EQ(read_request(req).used_features(), r.tags);
    req["isPreview"] = true;  // previews are not counted by the caller; the tags do not change
    EXPECT_EQ(read_request(req).used_features(), r.tags);
  }
}

// ---- The page's shape ---------------------------------------------------------------------

TEST(RequestRecords, ThePagesRequestReadsWhole) {
  // A full request with numbers as texts and as JSON numbers side by side, plus keys the reader
  // ignores, such as `url`, `size` and `tags`. It checks that the parts tested one by one above
  // also work together.
  const json v = json::parse(R"({
    "video": {"name": "clip.mp4", "path": "/data/SrcVideos/clip.mp4", "url": "media://clip",
              "corrupted": false, "fps": 30,
              "format": {"duration": "12.345000", "bit_rate": "1500000", "size": "2314000",
                         "tags": {"title": "Clip"}},
              "streams": [{"codec_type": "video", "coded_width": 1280, "coded_height": 720},
                          {"codec_type": "audio"}]},
    "isPreview": false,
    "outputPath": "/data/OutputVideos/clip_1.mp4",
    "encoder": "auto",
    "options": {
      "videoEffectsOptions": {"videoFadeEffect": true, "fadeInDurationMin": "0.5",
                              "fadeInDurationMax": 2, "fadeOutDurationMin": 1,
                              "fadeOutDurationMax": "2.5"},
      "videoSpeedOptions": {"adjustSpeed": true, "speedMin": "0.9", "speedMax": "1.15"},
      "audioOptions": {"adjustVolume": false, "volumeLevelMin": 80, "volumeLevelMax": "120",
                       "addBackgroundMusic": true, "musicFile": "/music",
                       "backgroundMusicVolumeMin": "25", "backgroundMusicVolumeMax": 40},
      "scrollingTextOptions": {"enable": true, "text": "Hello", "fontSize": "36",
                               "fontColor": "#ffcc00", "enableBackground": true,
                               "backgroundColor": "#101010", "backgroundOpacity": "0.6",
                               "scrollDirection": "left"},
      "metadataOptions": {"metadataMode": "custom", "customMetadata": {"title": "Clip"},
                          "customFields": [{"key": "artist", "value": "Me"}]},
      "videoConcatOptions": {"enableConcat": false, "concatMode": "horizontal",
                             "concatVideoPath": ""},
      "watermarkOptions": {"mediaWatermark": true, "watermarkFile": "/wm/logo.png",
                           "watermarkSize": "15", "watermarkPosition": "custom",
                           "customX": "12.5", "customY": 80, "watermarkOpacity": "0.7"},
      "randomScalingOptions": {"enableRandomScaling": true, "segmentCount": "4",
                               "scaleMin": 1, "scaleMax": "1.45", "segmentDurationMin": 1,
                               "segmentDurationMax": "2.5"}}})");
  const auto r = read_request(v);
  EXPECT_EQ(r.video.path, "/data/SrcVideos/clip.mp4");
  EXPECT_EQ(r.video.fps, 30.0);
  EXPECT_EQ(r.video.format.duration, 12.345);
  EXPECT_EQ(r.video.format.bit_rate, 1500000.0);
  // Stops the test if the count is wrong, because the next lines index into the list.
  ASSERT_EQ(r.video.streams.size(), 2u);
  EXPECT_EQ(r.video.streams[0].coded_height, 720);
  // The audio stream sends no picture size. That must stay no value and not become 0, which is a
  // size a stream can really report.
  EXPECT_EQ(r.video.streams[1].coded_width, std::nullopt);
  EXPECT_EQ(r.encoder, "auto");
  const auto& o = r.options;
  EXPECT_EQ(o.videoEffectsOptions.fadeOutDurationMax, 2.5);
  EXPECT_EQ(o.videoSpeedOptions.speedMax, 1.15);
  EXPECT_EQ(o.audioOptions.volumeLevelMax, 120);
  EXPECT_EQ(o.audioOptions.backgroundMusicVolumeMin, 25);
  EXPECT_EQ(o.scrollingTextOptions.fontSize, 36);
  EXPECT_EQ(o.scrollingTextOptions.scrollSpeedMin, 1);  // not sent: the key's default
  EXPECT_EQ(o.scrollingTextOptions.scrollSpeedMax, 3);
  EXPECT_EQ(o.scrollingTextOptions.scrolling, false);
  // The inner braces make a key and value pair and the outer ones the list of pairs, so this is
  // the object {"title": "Clip"}. With one level less it would be an array of two strings.
  EXPECT_EQ(o.metadataOptions.customMetadata, json({{"title", "Clip"}}));
  EXPECT_EQ(o.metadataOptions.customFields, (std::vector<CustomField>{{"artist", "Me"}}));
  // An empty text that was sent stays an empty text and does not turn into no value, so code that
  // looks for a path has to check for both.
  EXPECT_EQ(o.videoConcatOptions.concatVideoPath, "");
  EXPECT_EQ(o.watermarkOptions.customX, 12.5);
  EXPECT_EQ(o.watermarkOptions.watermarkOpacity, 0.7);
  EXPECT_EQ(o.randomScalingOptions.segmentCount, 4);
  EXPECT_EQ(o.randomScalingOptions.scaleMax, 1.45);
  // The page never sends the subtitle group: all-empty, switched off.
  EXPECT_EQ(o.subtitleOptions, SubtitleOptions{});
  // Concat and volume have their groups in the request but are switched off, so they add no tag:
  // sending a group is not enough. audioOptions still contributes "background_music" through its
  // other switch.
  EXPECT_EQ(r.used_features(),
            (std::vector<std::string_view>{"fade", "speed", "random_scaling", "background_music",
                                           "watermark", "scrolling_text", "metadata_custom"}));
}

}  // namespace
}  // namespace kestrune::ffmpeg_builder
