// Reading the job request. Every record is described by one table (key, reader, what a
// missing key gives) that serves both the object form and the array form.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>

#include "ffmpeg_builder.hpp"
#include "json_args.hpp"

namespace kestrune::ffmpeg_builder {

using nlohmann::json;

namespace {

// The two mismatch texts are for a JSON value of the wrong kind; the five below them are for a
// string that has the right kind but does not parse as a number.
constexpr const char* kF64Mismatch = "data did not match any variant of untagged enum F64OrString";
constexpr const char* kI32Mismatch = "data did not match any variant of untagged enum I32OrString";
constexpr const char* kInvalidFloat = "invalid float literal";
constexpr const char* kEmptyFloat = "cannot parse float from empty string";
constexpr const char* kInvalidDigit = "invalid digit found in string";
constexpr const char* kTooLarge = "number too large to fit in target type";
constexpr const char* kTooSmall = "number too small to fit in target type";

// Every rejection in this file ends here as a RequestError, which is also the one type the lenient
// readers further down catch and turn into "no value".
[[noreturn]] void fail(const std::string& message) {
  throw RequestError(message);
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Only the left side is lowered, so the right side must already be lower case: "INF" matches
// "inf", but "inf" would not match "INF".
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == y;
         });
}

// Digits before the point counted from the first non-zero one, plus the (saturated)
// exponent: above 0 for a value of 1 or more, else 0 or below. An out-of-range result is
// either huge or tiny, so this tells overflow from underflow.
long long magnitude(std::string_view digits_int, std::string_view digits_frac,
                    std::string_view exp) {
  long long e = 0;
  bool neg = false;
  std::size_t i = 0;
  if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) neg = exp[i++] == '-';
  // The cap is applied at every digit, so an exponent of any length cannot overflow the sum; a
  // billion is enough to decide the sign of the result for ordinary texts.
  for (; i < exp.size(); ++i) e = std::min<long long>(e * 10 + (exp[i] - '0'), 1'000'000'000);
  if (neg) e = -e;
  auto nz = digits_int.find_first_not_of('0');
  // "00123" with exponent "-2" has its first non-zero digit at index 2, so 5 - 2 - 2 = 1, above 0,
  // as fits 1.23.
  if (nz != std::string_view::npos) return static_cast<long long>(digits_int.size() - nz) + e;
  nz = digits_frac.find_first_not_of('0');
  // Zeros right after the point count downwards: "0.001" gives -2, and with exponent "3" it gives
  // 1, as fits the value 1.
  if (nz != std::string_view::npos) return -static_cast<long long>(nz) + e;
  return std::numeric_limits<long long>::min();  // all zeros
}

}  // namespace

// ---- Number texts ----------------------------------------------------------------------

double parse_f64_text(std::string_view s) {
  if (s.empty()) fail(kEmptyFloat);
  bool neg = false;
  std::size_t i = 0;
  // The sign is taken off here because from_chars refuses a leading "+"; it is put back at the
  // very end, so "-0" keeps its negative zero.
  if (s[0] == '+' || s[0] == '-') neg = s[i++] == '-';
  const std::string_view body = s.substr(i);
  constexpr double inf = std::numeric_limits<double>::infinity();
  // The words are matched against the whole text after the sign, so "-Infinity" is accepted and
  // "infinite" falls through to the digit grammar and fails there.
  if (iequals(body, "inf") || iequals(body, "infinity")) return neg ? -inf : inf;
  if (iequals(body, "nan"))
    return std::copysign(std::numeric_limits<double>::quiet_NaN(), neg ? -1.0 : 1.0);

  // The whole text is checked here: from_chars stops quietly at the first character it
  // cannot use and also takes forms such as "nan(...)".
  std::size_t p = 0;
  const std::size_t int_begin = p;
  while (p < body.size() && is_digit(body[p])) ++p;
  const std::string_view int_digits = body.substr(int_begin, p - int_begin);
  std::string_view frac_digits;
  if (p < body.size() && body[p] == '.') {
    const std::size_t frac_begin = ++p;
    while (p < body.size() && is_digit(body[p])) ++p;
    frac_digits = body.substr(frac_begin, p - frac_begin);
  }
  // Digits may be missing on one side of the point but not on both: "5." and ".5" pass, "." and
  // "e5" do not.
  if (int_digits.empty() && frac_digits.empty()) fail(kInvalidFloat);
  std::string_view exp_part;
  if (p < body.size() && (body[p] == 'e' || body[p] == 'E')) {
    const std::size_t exp_begin = ++p;
    if (p < body.size() && (body[p] == '+' || body[p] == '-')) ++p;
    const std::size_t digits_begin = p;
    while (p < body.size() && is_digit(body[p])) ++p;
    // An exponent mark needs at least one digit after its optional sign, so "1e" and "1e+" are
    // refused.
    if (p == digits_begin) fail(kInvalidFloat);
    exp_part = body.substr(exp_begin, p - exp_begin);
  }
  // Whatever is left over, such as a trailing space or a unit in "12px", makes the whole text
  // invalid.
  if (p != body.size()) fail(kInvalidFloat);

  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // from_chars reports the same error for both directions and leaves value untouched. "1e400" has
  // magnitude 1 + 400 = 401 and becomes infinity; "1e-400" has 1 - 400 = -399 and becomes 0.
  if (ec == std::errc::result_out_of_range) {
    value = magnitude(int_digits, frac_digits, exp_part) > 0 ? inf : 0.0;
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    fail(kInvalidFloat);  // not reached for text that passed the grammar above
  }
  return neg ? -value : value;
}

// Accepts an optional sign and decimal digits only, with no spaces, point or exponent, and throws
// RequestError for anything else or for a value outside 32 bits.
std::int32_t parse_i32_text(std::string_view s) {
  if (s.empty()) fail("cannot parse integer from empty string");  // the readers never pass ""
  bool neg = false;
  std::size_t i = 0;
  if (s[0] == '+' || s[0] == '-') neg = s[i++] == '-';
  if (i == s.size()) fail(kInvalidDigit);
  // All characters are checked before any arithmetic, so "99999999999x" is reported as an invalid
  // digit and not as too large.
  for (std::size_t j = i; j < s.size(); ++j)
    if (!is_digit(s[j])) fail(kInvalidDigit);
  // The negative side reaches one further: "-2147483648" is accepted, while "2147483648" is too
  // large.
  const std::int64_t limit = neg ? std::int64_t{1} << 31 : (std::int64_t{1} << 31) - 1;
  std::int64_t n = 0;
  for (; i < s.size(); ++i) {
    n = n * 10 + (s[i] - '0');
    // Testing after each digit keeps n at or below 2^31 before the next multiplication, so the
    // 64-bit sum cannot overflow however long the text is.
    if (n > limit) fail(neg ? kTooSmall : kTooLarge);
  }
  // The negation happens in 64 bits, where 2147483648 still has room, and only the result is
  // narrowed.
  return static_cast<std::int32_t>(neg ? -n : n);
}

// ---- Number forms ----------------------------------------------------------------------

std::optional<F64OrString> F64OrString::match(const json& v) {
  // Integers take this way too; one beyond 2^53 may be rounded to the nearest double.
  if (v.is_number()) return F64OrString{v.get<double>()};
  if (v.is_string()) return F64OrString{v.get_ref<const std::string&>()};
  // No match is not yet an error: each reader decides whether null, a flag, a list or an object
  // means failure, no value or 0.
  return std::nullopt;
}

// A JSON number comes back as it is; a string is parsed only now, so a matched form can still
// throw RequestError here.
double F64OrString::to_f64() const {
  if (const double* d = std::get_if<double>(&value)) return *d;
  return parse_f64_text(std::get<std::string>(value));
}

// Range is checked here for numbers but not for strings: the number 2147483648 is no match at all,
// whereas the string "2147483648" matches and fails later in to_i32. Readers that treat a mismatch
// as 0 therefore treat the two differently.
std::optional<I32OrString> I32OrString::match(const json& v) {
  constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
  // nlohmann keeps a number written with a fraction or an exponent as a float, so only the
  // two integer kinds can be integer forms.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    // Comparing as unsigned keeps values above the signed 64-bit range from wrapping to something
    // that looks small. This kind has to be tested first, because is_number_integer is true for
    // unsigned numbers as well.
    if (n <= static_cast<std::uint64_t>(hi)) return I32OrString{static_cast<std::int32_t>(n)};
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n >= lo && n <= hi) return I32OrString{static_cast<std::int32_t>(n)};
    return std::nullopt;
  }
  if (v.is_string()) return I32OrString{v.get_ref<const std::string&>()};
  return std::nullopt;
}

std::int32_t I32OrString::to_i32() const {
  if (const std::int32_t* n = std::get_if<std::int32_t>(&value)) return *n;
  return parse_i32_text(std::get<std::string>(value));
}

// ---- The five readers -----------------------------------------------------------------

namespace {
// Only the exact empty string counts as empty; a string holding a space goes on to the number
// parser and is refused there.
bool is_empty_text(const json& v) {
  return v.is_string() && v.get_ref<const std::string&>().empty();
}
}  // namespace

// For numbers that must be there: null, a flag or a container fails with the mismatch text, and a
// bad string with the parser's own message.
double deserialize_f64_flexible(const json& v) {
  auto form = F64OrString::match(v);
  if (!form) fail(kF64Mismatch);
  return form->to_f64();  // "" reaches the conversion and fails there
}

// Null and "" both mean no value. Other kinds still fail, so a flag in such a field is an error
// and not an absent number.
std::optional<double> deserialize_f64_flexible_option(const json& v) {
  if (v.is_null() || is_empty_text(v)) return std::nullopt;
  auto form = F64OrString::match(v);
  if (!form) fail(kF64Mismatch);
  return form->to_f64();
}

// A value of the wrong kind, null included, gives 0, but a non-empty string that is no number
// still throws. The 0 is not the field's default: a null watermarkSize gives 0, a missing one 10.
double deserialize_f64_flexible_opt(const json& v) {
  if (is_empty_text(v)) return 0;
  auto form = F64OrString::match(v);
  return form ? form->to_f64() : 0;
}

// A number with a fraction never matches the integer form, so 1.5 is an error here, as is an
// integer outside 32 bits.
std::optional<std::int32_t> deserialize_i32_flexible_option(const json& v) {
  if (v.is_null() || is_empty_text(v)) return std::nullopt;
  auto form = I32OrString::match(v);
  if (!form) fail(kI32Mismatch);
  return form->to_i32();
}

// Here 1.5 and the number 2147483648 quietly give 0 because neither matches, while the strings
// "1.5" and "2147483648" match as text and throw from the parser.
std::int32_t deserialize_i32_flexible_with_default(const json& v) {
  if (is_empty_text(v)) return 0;
  auto form = I32OrString::match(v);
  return form ? form->to_i32() : 0;
}

std::string default_bg_color() {
  return "#000000";
}
std::string default_font_color() {
  return "#FFFFFF";
}
std::string default_scroll_direction() {
  return "right";
}

// ---- Records --------------------------------------------------------------------------

namespace {

// What a key that is absent gives.
enum class Missing {
  fill,      // its default (or the empty value when the field has no fill function)
  required,  // an error in both forms
  in_array,  // its default as a missing key, but an error when an array form ends early
};

// One row of a record's table. The readers and fills are plain function pointers, which lets the
// tables be constexpr; a fill written as a lambda must therefore capture nothing. A row's place in
// the table is also its position in the array form.
template <class T>
struct Field {
  std::string_view key;
  void (*read)(T&, const json&);
  void (*fill)(T&);  // null: keep the empty value of a default-constructed record
  Missing missing = Missing::fill;
};

template <class T>
struct Schema;  // name and fields of each record, below

// Recovers the record type from a pointer to member, so that set can be named with the member
// alone and still have the signature Field::read asks for.
template <class M>
struct member_of;
template <class R, class V>
struct member_of<V R::*> {
  using record = R;
};

// One field's reader: the member, and the function that reads its kind.
template <auto Member, auto Read>
void set(typename member_of<decltype(Member)>::record& r, const json& v) {
  // Read runs before the assignment, so a reader that throws leaves the member as it was.
  r.*Member = Read(v);
}

// Strict about kind: null or a number is an error, which is why a text field with a default can be
// left out but not sent as null.
std::string read_text(const json& v) {
  if (!v.is_string()) fail(json_args::invalid_type(v, "a string"));
  return v.get_ref<const std::string&>();
}

// Null means no value, but "" is kept as a present, empty text.
std::optional<std::string> read_opt_text(const json& v) {
  if (v.is_null()) return std::nullopt;
  return read_text(v);
}

// Paths go to the system and to FFmpeg's argument list, where a NUL would cut them short.
std::string read_path(const json& v) {
  // The path reader has its own error type; it is rethrown through fail so that callers of this
  // file meet a RequestError here as well.
  try {
    return json_args::read_path(v);
  } catch (const json_args::ReadError& e) {
    fail(e.what());
  }
}

std::optional<std::string> read_opt_path(const json& v) {
  if (v.is_null()) return std::nullopt;
  return read_path(v);
}

// Only JSON true and false are taken; 0, 1, "true" and null are errors.
bool read_flag(const json& v) {
  if (!v.is_boolean()) fail(json_args::invalid_type(v, "a boolean"));
  return v.get<bool>();
}

// customMetadata is kept as sent, however deeply it nests.
std::optional<json> read_any(const json& v) {
  if (v.is_null()) return std::nullopt;
  return json_args::copy_flat(v);
}

// Nested records come back into read_record with their own table, so an inner record may be in
// array form while the outer one is an object, or the other way round.
template <class T>
T read_rec(const json& v) {
  return read_record<T>(v);
}

template <class T>
std::optional<T> read_opt_rec(const json& v) {
  if (v.is_null()) return std::nullopt;
  return read_record<T>(v);
}

// Each element may be in object or array form. The first one that fails throws, so a list is read
// whole or not at all.
template <class T>
std::vector<T> read_list(const json& v) {
  if (!v.is_array()) fail(json_args::invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const json& e : v.get_ref<const json::array_t&>()) out.push_back(read_record<T>(e));
  return out;
}

// Null gives no list, while an empty array gives a list that is present and has no elements.
template <class T>
std::optional<std::vector<T>> read_opt_list(const json& v) {
  if (v.is_null()) return std::nullopt;
  return read_list<T>(v);
}

// Short names that keep the tables readable. For the same null they differ: f64 fails, the two
// option readers give no value, and f64_opt and i32_default give 0.
constexpr auto f64 = deserialize_f64_flexible;
constexpr auto f64_option = deserialize_f64_flexible_option;
constexpr auto f64_opt = deserialize_f64_flexible_opt;
constexpr auto i32_option = deserialize_i32_flexible_option;
constexpr auto i32_default = deserialize_i32_flexible_with_default;

// In array form the order is video, isPreview, outputPath, options, encoder. Three items fail at
// position 3, where options is required; four are enough, since encoder may be left off the end.
template <>
struct Schema<PrepareFFmpegRequest> {
  using R = PrepareFFmpegRequest;
  static constexpr std::string_view name = "PrepareFFmpegRequest";
  static constexpr Field<R> fields[] = {
      {"video", set<&R::video, read_rec<VideoInfo>>, nullptr, Missing::required},
      {"isPreview", set<&R::isPreview, read_flag>, nullptr},
      {"outputPath", set<&R::outputPath, read_path>, nullptr, Missing::required},
      {"options", set<&R::options, read_rec<FFmpegOptions>>, nullptr, Missing::required},
      {"encoder", set<&R::encoder, read_opt_text>, nullptr},
  };
};

// subtitleInfo may be missing from an object, but an array must hold a fifth item for it, if only
// null. fps has no such demand when the key is absent, yet its place must be filled for
// subtitleInfo to be reached.
template <>
struct Schema<VideoInfo> {
  using R = VideoInfo;
  static constexpr std::string_view name = "VideoInfo";
  static constexpr Field<R> fields[] = {
      {"path", set<&R::path, read_path>, nullptr, Missing::required},
      {"streams", set<&R::streams, read_list<Stream>>, nullptr, Missing::required},
      {"format", set<&R::format, read_rec<Format>>, nullptr, Missing::required},
      {"fps", set<&R::fps, f64_option>, nullptr},
      {"subtitleInfo", set<&R::subtitleInfo, read_opt_rec<SubtitleInfo>>, nullptr,
       Missing::in_array},
  };
};

// The probe's picture keys beyond the three above are only hints for the graph: a value of
// an unexpected kind is no value rather than a failed job.
std::optional<std::int32_t> lenient_i32(const json& v) {
  const auto form = I32OrString::match(v);
  if (!form) return std::nullopt;
  // A string always matches, so text such as "abc" or "" fails only in the conversion; catching it
  // here turns it into no value.
  try {
    return form->to_i32();
  } catch (const RequestError&) {
    return std::nullopt;
  }
}

std::optional<double> lenient_f64(const json& v) {
  const auto form = F64OrString::match(v);
  if (!form) return std::nullopt;
  try {
    const double d = form->to_f64();
    // The parser accepts "inf" and "nan", which are of no use as an angle, so they count as no
    // value too.
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  } catch (const RequestError&) {
    return std::nullopt;
  }
}

// Takes the first entry with a usable angle and passes over the rest:
// [{"rotation":"x"},{"rotation":-90}] gives -90. It writes r.rotation itself instead of going
// through set, because the key and the member do not correspond one to one.
void read_side_data_rotation(Stream& r, const json& v) {
  if (!v.is_array()) return;
  for (const json& e : v.get_ref<const json::array_t&>()) {
    if (!e.is_object()) continue;
    const auto it = e.find("rotation");
    if (it == e.end()) continue;
    if (auto d = lenient_f64(*it)) {
      r.rotation = d;
      return;
    }
  }
}

// Keys are read in ascending order, so the side data ("side_data_list") came first and wins.
void read_rotate_tag(Stream& r, const json& v) {
  if (r.rotation || !v.is_object()) return;
  // The tag may be a number or a numeric string, so "90" gives 90; unreadable text leaves the
  // rotation without a value.
  if (const auto it = v.find("rotate"); it != v.end()) r.rotation = lenient_f64(*it);
}

// Unlike read_opt_text, a value of another kind is dropped and does not fail the request.
std::optional<std::string> read_lenient_text(const json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// The coded sizes are strict, so a flag in coded_width fails the request, while the same flag in
// width is ignored. The array form counts from the top of the table, so the first three rows must
// stay where they are and new keys go after them.
template <>
struct Schema<Stream> {
  using R = Stream;
  static constexpr std::string_view name = "Stream";
  static constexpr std::size_t array_length = 3;  // the array form holds the first three
  static constexpr Field<R> fields[] = {
      {"codec_type", set<&R::codec_type, read_text>, nullptr, Missing::required},
      {"coded_width", set<&R::coded_width, i32_option>, nullptr},
      {"coded_height", set<&R::coded_height, i32_option>, nullptr},
      {"width", set<&R::width, lenient_i32>, nullptr},
      {"height", set<&R::height, lenient_i32>, nullptr},
      {"side_data_list", read_side_data_rotation, nullptr},
      {"tags", read_rotate_tag, nullptr},
      {"sample_aspect_ratio", set<&R::sample_aspect_ratio, read_lenient_text>, nullptr},
      {"avg_frame_rate", set<&R::avg_frame_rate, read_lenient_text>, nullptr},
      {"r_frame_rate", set<&R::r_frame_rate, read_lenient_text>, nullptr},
      {"field_order", set<&R::field_order, read_lenient_text>, nullptr},
  };
};

// duration may be a number or a string such as "12.5"; missing, null or "" is an error. bit_rate
// takes null or "" as unknown, and the array [12.5] is enough for the record.
template <>
struct Schema<Format> {
  using R = Format;
  static constexpr std::string_view name = "Format";
  static constexpr Field<R> fields[] = {
      {"duration", set<&R::duration, f64>, nullptr, Missing::required},
      {"bit_rate", set<&R::bit_rate, f64_option>, nullptr},
  };
};

// An empty array fails at position 0 with "expected struct SubtitleInfo with 1 element", the one
// table here that needs the singular.
template <>
struct Schema<SubtitleInfo> {
  using R = SubtitleInfo;
  static constexpr std::string_view name = "SubtitleInfo";
  static constexpr Field<R> fields[] = {
      {"path", set<&R::path, read_path>, nullptr, Missing::required},
  };
};

// A missing group stays the default-constructed, all-empty group (no fill function).
template <>
struct Schema<FFmpegOptions> {
  using R = FFmpegOptions;
  // Leaving a group out and sending it empty are different: without audioOptions the group's own
  // table never runs, while "audioOptions": {} runs it and sets volumeLevelMin to 80. A group sent
  // as null is an error.
  static constexpr std::string_view name = "FFmpegOptions";
  static constexpr Field<R> fields[] = {
      {"videoConcatOptions", set<&R::videoConcatOptions, read_rec<VideoConcatOptions>>, nullptr},
      {"audioOptions", set<&R::audioOptions, read_rec<AudioOptions>>, nullptr},
      {"watermarkOptions", set<&R::watermarkOptions, read_rec<WatermarkOptions>>, nullptr},
      {"subtitleOptions", set<&R::subtitleOptions, read_rec<SubtitleOptions>>, nullptr},
      {"scrollingTextOptions", set<&R::scrollingTextOptions, read_rec<ScrollingTextOptions>>,
       nullptr},
      {"videoEffectsOptions", set<&R::videoEffectsOptions, read_rec<VideoEffectsOptions>>, nullptr},
      {"metadataOptions", set<&R::metadataOptions, read_rec<MetadataOptions>>, nullptr},
      {"videoSpeedOptions", set<&R::videoSpeedOptions, read_rec<VideoSpeedOptions>>, nullptr},
      {"randomScalingOptions", set<&R::randomScalingOptions, read_rec<RandomScalingOptions>>,
       nullptr},
  };
};

// The array form needs all three places: [true] fails at position 1, [true, null, null] reads as
// concat on with no path and no mode.
template <>
struct Schema<VideoConcatOptions> {
  using R = VideoConcatOptions;
  static constexpr std::string_view name = "VideoConcatOptions";
  static constexpr Field<R> fields[] = {
      {"enableConcat", set<&R::enableConcat, read_flag>, nullptr},
      {"concatVideoPath", set<&R::concatVideoPath, read_opt_path>, nullptr, Missing::in_array},
      {"concatMode", set<&R::concatMode, read_opt_text>, nullptr, Missing::in_array},
  };
};

// The defaults, 80 to 100 for the volume and 20 to 40 for the music, apply only to absent keys. A
// value of "" or null gives 0 through i32_default.
template <>
struct Schema<AudioOptions> {
  using R = AudioOptions;
  static constexpr std::string_view name = "AudioOptions";
  static constexpr Field<R> fields[] = {
      {"addBackgroundMusic", set<&R::addBackgroundMusic, read_flag>, nullptr},
      {"musicFile", set<&R::musicFile, read_opt_path>, nullptr, Missing::in_array},
      {"adjustVolume", set<&R::adjustVolume, read_flag>, nullptr},
      {"volumeLevelMin", set<&R::volumeLevelMin, i32_default>, [](R& r) { r.volumeLevelMin = 80; }},
      {"volumeLevelMax", set<&R::volumeLevelMax, i32_default>,
       [](R& r) { r.volumeLevelMax = 100; }},
      {"backgroundMusicVolumeMin", set<&R::backgroundMusicVolumeMin, i32_default>,
       [](R& r) { r.backgroundMusicVolumeMin = 20; }},
      {"backgroundMusicVolumeMax", set<&R::backgroundMusicVolumeMax, i32_default>,
       [](R& r) { r.backgroundMusicVolumeMax = 40; }},
  };
};

// customX and customY have no fill and keep what the empty record holds. watermarkPosition accepts
// any text here, since read_text checks the kind and not the word.
template <>
struct Schema<WatermarkOptions> {
  using R = WatermarkOptions;
  static constexpr std::string_view name = "WatermarkOptions";
  static constexpr Field<R> fields[] = {
      {"mediaWatermark", set<&R::mediaWatermark, read_flag>, nullptr},
      {"watermarkFile", set<&R::watermarkFile, read_opt_path>, nullptr, Missing::in_array},
      {"watermarkSize", set<&R::watermarkSize, f64_opt>, [](R& r) { r.watermarkSize = 10; }},
      {"watermarkPosition", set<&R::watermarkPosition, read_text>,
       [](R& r) { r.watermarkPosition = "bottom-right"; }},
      {"customX", set<&R::customX, f64_opt>, nullptr},
      {"customY", set<&R::customY, f64_opt>, nullptr},
      {"watermarkOpacity", set<&R::watermarkOpacity, f64_opt>,
       [](R& r) { r.watermarkOpacity = 0.8; }},
  };
};

// No row demands a place in the array, so [true] is complete and takes size 24 and the default
// colour.
template <>
struct Schema<SubtitleOptions> {
  using R = SubtitleOptions;
  static constexpr std::string_view name = "SubtitleOptions";
  static constexpr Field<R> fields[] = {
      {"hardcodingSubtitle", set<&R::hardcodingSubtitle, read_flag>, nullptr},
      {"hardcodingSubtitleFontSize", set<&R::hardcodingSubtitleFontSize, i32_default>,
       [](R& r) { r.hardcodingSubtitleFontSize = 24; }},
      {"hardcodingSubtitleFontColor", set<&R::hardcodingSubtitleFontColor, read_text>,
       [](R& r) { r.hardcodingSubtitleFontColor = default_subtitle_font_color(); }},
  };
};

// Colours and direction are taken as any text, without a check of their form. In array form the
// text must have its place: [true] fails at position 1, [true, null] reads and takes the defaults
// for the rest.
template <>
struct Schema<ScrollingTextOptions> {
  using R = ScrollingTextOptions;
  static constexpr std::string_view name = "ScrollingTextOptions";
  static constexpr Field<R> fields[] = {
      {"enable", set<&R::enable, read_flag>, nullptr},
      {"text", set<&R::text, read_opt_text>, nullptr, Missing::in_array},
      {"fontSize", set<&R::fontSize, i32_default>, [](R& r) { r.fontSize = 30; }},
      {"fontColor", set<&R::fontColor, read_text>,
       [](R& r) { r.fontColor = default_font_color(); }},
      {"enableBackground", set<&R::enableBackground, read_flag>, nullptr},
      {"backgroundColor", set<&R::backgroundColor, read_text>,
       [](R& r) { r.backgroundColor = default_bg_color(); }},
      {"backgroundOpacity", set<&R::backgroundOpacity, f64_opt>,
       [](R& r) { r.backgroundOpacity = 0.5; }},
      {"scrolling", set<&R::scrolling, read_flag>, nullptr},
      {"scrollDirection", set<&R::scrollDirection, read_text>,
       [](R& r) { r.scrollDirection = default_scroll_direction(); }},
      {"scrollSpeedMin", set<&R::scrollSpeedMin, i32_default>, [](R& r) { r.scrollSpeedMin = 1; }},
      {"scrollSpeedMax", set<&R::scrollSpeedMax, i32_default>, [](R& r) { r.scrollSpeedMax = 3; }},
  };
};

// Only the upper bounds have a fill, 1 each; a lower bound that is left out keeps the empty
// record's value.
template <>
struct Schema<VideoEffectsOptions> {
  using R = VideoEffectsOptions;
  static constexpr std::string_view name = "VideoEffectsOptions";
  static constexpr Field<R> fields[] = {
      {"videoFadeEffect", set<&R::videoFadeEffect, read_flag>, nullptr},
      {"fadeInDurationMin", set<&R::fadeInDurationMin, f64_opt>, nullptr},
      {"fadeInDurationMax", set<&R::fadeInDurationMax, f64_opt>,
       [](R& r) { r.fadeInDurationMax = 1; }},
      {"fadeOutDurationMin", set<&R::fadeOutDurationMin, f64_opt>, nullptr},
      {"fadeOutDurationMax", set<&R::fadeOutDurationMax, f64_opt>,
       [](R& r) { r.fadeOutDurationMax = 1; }},
  };
};

// An absent mode becomes "preserve", but an unknown word passes through unchanged. The list of
// custom fields is read strictly, so one bad entry fails the request even when the mode does not
// use it.
template <>
struct Schema<MetadataOptions> {
  using R = MetadataOptions;
  static constexpr std::string_view name = "MetadataOptions";
  static constexpr Field<R> fields[] = {
      {"metadataMode", set<&R::metadataMode, read_text>, [](R& r) { r.metadataMode = "preserve"; }},
      {"customMetadata", set<&R::customMetadata, read_any>, nullptr},
      {"customFields", set<&R::customFields, read_opt_list<CustomField>>, nullptr},
  };
};

// Both texts are needed in either form: {"key":"title"} lacks a field, and ["title"] fails at
// position 1.
template <>
struct Schema<CustomField> {
  using R = CustomField;
  static constexpr std::string_view name = "CustomField";
  static constexpr Field<R> fields[] = {
      {"key", set<&R::key, read_text>, nullptr, Missing::required},
      {"value", set<&R::value, read_text>, nullptr, Missing::required},
  };
};

// With no bounds sent the range is 0.8 to 1.2. Neither the order nor the sign of sent bounds is
// checked at this stage.
template <>
struct Schema<VideoSpeedOptions> {
  using R = VideoSpeedOptions;
  static constexpr std::string_view name = "VideoSpeedOptions";
  static constexpr Field<R> fields[] = {
      {"adjustSpeed", set<&R::adjustSpeed, read_flag>, nullptr},
      {"speedMin", set<&R::speedMin, f64_opt>, [](R& r) { r.speedMin = 0.8; }},
      {"speedMax", set<&R::speedMax, f64_opt>, [](R& r) { r.speedMax = 1.2; }},
  };
};

// Every row may be left out, so {} and [] both read and give 5 segments, scales 1.0 to 1.3 and
// durations 1.0 to 3.0.
template <>
struct Schema<RandomScalingOptions> {
  using R = RandomScalingOptions;
  static constexpr std::string_view name = "RandomScalingOptions";
  static constexpr Field<R> fields[] = {
      {"enableRandomScaling", set<&R::enableRandomScaling, read_flag>, nullptr},
      {"segmentCount", set<&R::segmentCount, i32_default>, [](R& r) { r.segmentCount = 5; }},
      {"scaleMin", set<&R::scaleMin, f64_opt>, [](R& r) { r.scaleMin = 1.0; }},
      {"scaleMax", set<&R::scaleMax, f64_opt>, [](R& r) { r.scaleMax = 1.3; }},
      {"segmentDurationMin", set<&R::segmentDurationMin, f64_opt>,
       [](R& r) { r.segmentDurationMin = 1.0; }},
      {"segmentDurationMax", set<&R::segmentDurationMax, f64_opt>,
       [](R& r) { r.segmentDurationMax = 3.0; }},
  };
};

// How many fields the array form holds: all of them unless the schema says fewer.
template <class T>
constexpr std::size_t array_length() {
  // Only a schema that declares its own array_length takes this branch: Stream has eleven rows but
  // gives 3.
  if constexpr (requires { Schema<T>::array_length; })
    return Schema<T>::array_length;
  else
    return std::size(Schema<T>::fields);
}

// The position is the index of the first field that could not be defaulted, which may be beyond
// the number of items sent: an empty AudioOptions array stops at position 1, its musicFile.
template <class T>
[[noreturn]] void fail_short(std::size_t position) {
  constexpr std::size_t n = array_length<T>();
  fail("invalid length " + std::to_string(position) + ", expected struct " +
       std::string(Schema<T>::name) + " with " + std::to_string(n) +
       (n == 1 ? " element" : " elements"));
}

}  // namespace

// Reads either form by the table of T and throws RequestError at the first problem, so a caller
// gets a complete record or none. Key order decides which bad value is reported first in an
// object, table order in an array.
template <class T>
T read_record(const json& v) {
  constexpr std::span<const Field<T>> fields = Schema<T>::fields;
  // seen below holds one bit for each field, so a table may not outgrow its 32 bits.
  static_assert(fields.size() <= 32);
  T out{};
  if (v.is_object()) {
    // std::map: the keys come in ascending byte order, a repeated key already reduced.
    std::uint32_t seen = 0;
    for (const auto& [key, value] : v.get_ref<const json::object_t&>()) {
      // A key that no row names falls out of this loop without effect, so unknown keys are
      // ignored.
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key == key) {
          fields[i].read(out, value);
          // The bit records that the key was present, whatever its value: a null goes to the
          // field's reader and never brings in the default.
          seen |= std::uint32_t{1} << i;
          break;
        }
      }
    }
    // Runs after all present keys are read, so a bad value is reported before a missing one. Among
    // missing keys the table's order decides: {} as a VideoInfo names `path`.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (seen & (std::uint32_t{1} << i)) continue;
      if (fields[i].missing == Missing::required)
        fail("missing field `" + std::string(fields[i].key) + "`");
      if (fields[i].fill) fields[i].fill(out);
    }
    return out;
  }
  if (v.is_array()) {
    const auto& items = v.get_ref<const json::array_t&>();
    constexpr std::size_t length = array_length<T>();
    for (std::size_t i = 0; i < length; ++i) {
      if (i < items.size()) {
        // Items are matched by place alone, and a null in a place is still handed to the reader.
        fields[i].read(out, items[i]);
      } else if (fields[i].missing != Missing::fill) {
        // Both required and in_array stop here; this is the only point where in_array differs from
        // fill.
        fail_short<T>(i);
      } else if (fields[i].fill) {
        fields[i].fill(out);
      }
    }
    // Checked last, so a bad item within the expected length is reported before the surplus: a
    // Stream of four good items fails with length 4.
    if (items.size() > length)
      fail("invalid length " + std::to_string(items.size()) + ", expected fewer elements in array");
    return out;
  }
  // Null, text, numbers and flags have no record form.
  fail(json_args::invalid_type(v, "struct " + std::string(Schema<T>::name)));
}

// The template's body is in this source file, so other files can link only against the instances
// listed here; a new record type that they read needs a line of its own. The list has to follow
// the Schema specialisations it uses.
template PrepareFFmpegRequest read_record<PrepareFFmpegRequest>(const json&);
template VideoInfo read_record<VideoInfo>(const json&);
template Stream read_record<Stream>(const json&);
template Format read_record<Format>(const json&);
template SubtitleInfo read_record<SubtitleInfo>(const json&);
template FFmpegOptions read_record<FFmpegOptions>(const json&);
template VideoConcatOptions read_record<VideoConcatOptions>(const json&);
template AudioOptions read_record<AudioOptions>(const json&);
template WatermarkOptions read_record<WatermarkOptions>(const json&);
template SubtitleOptions read_record<SubtitleOptions>(const json&);
template ScrollingTextOptions read_record<ScrollingTextOptions>(const json&);
template VideoEffectsOptions read_record<VideoEffectsOptions>(const json&);
template MetadataOptions read_record<MetadataOptions>(const json&);
template CustomField read_record<CustomField>(const json&);
template VideoSpeedOptions read_record<VideoSpeedOptions>(const json&);
template RandomScalingOptions read_record<RandomScalingOptions>(const json&);

// The entry point for a whole job: the nested records are reached through the tables from here,
// and any failure in them comes out as one RequestError.
PrepareFFmpegRequest read_request(const json& v) {
  return read_record<PrepareFFmpegRequest>(v);
}

// Built from the request's switches alone, in a fixed order, without looking at whether a file or
// text for the feature was given. The views point at string literals, so they outlive the request.
std::vector<std::string_view> PrepareFFmpegRequest::used_features() const {
  std::vector<std::string_view> tags;
  auto tag = [&tags](bool on, std::string_view name) {
    if (on) tags.push_back(name);
  };
  tag(options.videoEffectsOptions.videoFadeEffect, "fade");
  tag(options.videoSpeedOptions.adjustSpeed, "speed");
  tag(options.randomScalingOptions.enableRandomScaling, "random_scaling");
  tag(options.videoConcatOptions.enableConcat, "concat");
  tag(options.audioOptions.adjustVolume, "volume");
  tag(options.audioOptions.addBackgroundMusic, "background_music");
  tag(options.watermarkOptions.mediaWatermark, "watermark");
  tag(options.scrollingTextOptions.enable, "scrolling_text");
  // The mode is one text, so at most one of these two tags appears; the default "preserve" and any
  // other word add none.
  tag(options.metadataOptions.metadataMode == "remove", "metadata_remove");
  tag(options.metadataOptions.metadataMode == "custom", "metadata_custom");
  return tags;
}

}  // namespace kestrune::ffmpeg_builder
