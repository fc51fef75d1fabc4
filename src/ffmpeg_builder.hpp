// The job request: one FFmpeg job as the page sends it in execute_ffmpeg's requestData,
// and the reading of it from parsed JSON. Reading is strict about structure (kinds,
// required keys) and lenient about numbers, because the page sends moved slider values
// as texts. Members carry the JSON key spelling, so a key and its member never differ.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrune::ffmpeg_builder {

// A failed reading; what() is the whole message ("missing field `video`"), nothing added.
struct RequestError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---- Number forms and readers -------------------------------------------------------

// A float member's value: a JSON number (written any way) or a text holding a number.
struct F64OrString {
  std::variant<double, std::string> value;

  // None when the JSON value is neither a number nor a string.
  static std::optional<F64OrString> match(const nlohmann::json& v);
  // The number, or the text converted by parse_f64_text.
  double to_f64() const;
};

// An integer member's value: a JSON number written without fraction and exponent that fits
// 32 bits (24.0, 2.4e1 and 3000000000 are not), or a text holding a number.
struct I32OrString {
  std::variant<std::int32_t, std::string> value;

  static std::optional<I32OrString> match(const nlohmann::json& v);
  std::int32_t to_i32() const;
};

// Whole-text conversions, no white space anywhere. Floats: sign, digits with an optional
// point (or a point and digits), optional exponent; or inf / infinity / nan in any case;
// out-of-range magnitudes give a signed infinity (or zero). Errors: "invalid float literal",
// "cannot parse float from empty string".
double parse_f64_text(std::string_view s);
// Sign and decimal digits within the 32-bit range. Errors: "invalid digit found in string",
// "number too large to fit in target type", "number too small to fit in target type".
std::int32_t parse_i32_text(std::string_view s);

// The five readers of number members (what each gives for "", null and other kinds differs).
double deserialize_f64_flexible(const nlohmann::json& v);                        // format.duration
std::optional<double> deserialize_f64_flexible_option(const nlohmann::json& v);  // bit_rate, fps
double deserialize_f64_flexible_opt(const nlohmann::json& v);                    // float options
std::optional<std::int32_t> deserialize_i32_flexible_option(const nlohmann::json& v);  // coded_*
std::int32_t deserialize_i32_flexible_with_default(const nlohmann::json& v);  // int options

// Defaults of text members; the readers call them for missing keys only.
std::string default_bg_color();          // "#000000"
std::string default_font_color();        // "#FFFFFF"
std::string default_scroll_direction();  // "right"
inline constexpr auto& default_subtitle_font_color = default_font_color;

// ---- The records ----------------------------------------------------------------------
// A default-constructed record is all-empty (false, 0, empty texts, none): that is what a
// missing option group reads as, not the per-key defaults of a group that is present.

struct Stream {
  std::string codec_type;
  std::optional<std::int32_t> coded_width;
  std::optional<std::int32_t> coded_height;
  bool operator==(const Stream&) const = default;
};

struct Format {
  double duration = 0;  // seconds
  std::optional<double> bit_rate;
  bool operator==(const Format&) const = default;
};

struct SubtitleInfo {
  std::string path;
  bool operator==(const SubtitleInfo&) const = default;
};

// The source video as the page stored it from the probe; every other key it has is ignored.
struct VideoInfo {
  std::string path;
  std::vector<Stream> streams;
  Format format;
  std::optional<double> fps;
  std::optional<SubtitleInfo> subtitleInfo;
  bool operator==(const VideoInfo&) const = default;
};

struct VideoConcatOptions {
  bool enableConcat = false;
  std::optional<std::string> concatVideoPath;
  std::optional<std::string> concatMode;
  bool operator==(const VideoConcatOptions&) const = default;
};

struct AudioOptions {
  bool addBackgroundMusic = false;
  std::optional<std::string> musicFile;
  bool adjustVolume = false;
  std::int32_t volumeLevelMin = 0;
  std::int32_t volumeLevelMax = 0;
  std::int32_t backgroundMusicVolumeMin = 0;
  std::int32_t backgroundMusicVolumeMax = 0;
  bool operator==(const AudioOptions&) const = default;
};

struct WatermarkOptions {
  bool mediaWatermark = false;
  std::optional<std::string> watermarkFile;
  double watermarkSize = 0;
  std::string watermarkPosition;
  double customX = 0;
  double customY = 0;
  double watermarkOpacity = 0;
  bool operator==(const WatermarkOptions&) const = default;
};

struct SubtitleOptions {
  bool hardcodingSubtitle = false;
  std::int32_t hardcodingSubtitleFontSize = 0;
  std::string hardcodingSubtitleFontColor;
  bool operator==(const SubtitleOptions&) const = default;
};

struct ScrollingTextOptions {
  bool enable = false;
  std::optional<std::string> text;
  std::int32_t fontSize = 0;
  std::string fontColor;
  bool enableBackground = false;
  std::string backgroundColor;
  double backgroundOpacity = 0;
  bool scrolling = false;
  std::string scrollDirection;
  std::int32_t scrollSpeedMin = 0;
  std::int32_t scrollSpeedMax = 0;
  bool operator==(const ScrollingTextOptions&) const = default;
};

struct VideoEffectsOptions {
  bool videoFadeEffect = false;
  double fadeInDurationMin = 0;
  double fadeInDurationMax = 0;
  double fadeOutDurationMin = 0;
  double fadeOutDurationMax = 0;
  bool operator==(const VideoEffectsOptions&) const = default;
};

struct CustomField {
  std::string key;
  std::string value;
  bool operator==(const CustomField&) const = default;
};

struct MetadataOptions {
  std::string metadataMode;
  std::optional<nlohmann::json> customMetadata;  // any JSON but null, kept as sent
  std::optional<std::vector<CustomField>> customFields;
  bool operator==(const MetadataOptions&) const = default;
};

struct VideoSpeedOptions {
  bool adjustSpeed = false;
  double speedMin = 0;
  double speedMax = 0;
  bool operator==(const VideoSpeedOptions&) const = default;
};

struct RandomScalingOptions {
  bool enableRandomScaling = false;
  std::int32_t segmentCount = 0;
  double scaleMin = 0;
  double scaleMax = 0;
  double segmentDurationMin = 0;
  double segmentDurationMax = 0;
  bool operator==(const RandomScalingOptions&) const = default;
};

struct FFmpegOptions {
  VideoConcatOptions videoConcatOptions;
  AudioOptions audioOptions;
  WatermarkOptions watermarkOptions;
  SubtitleOptions subtitleOptions;
  ScrollingTextOptions scrollingTextOptions;
  VideoEffectsOptions videoEffectsOptions;
  MetadataOptions metadataOptions;
  VideoSpeedOptions videoSpeedOptions;
  RandomScalingOptions randomScalingOptions;
  bool operator==(const FFmpegOptions&) const = default;
};

struct PrepareFFmpegRequest {
  VideoInfo video;
  bool isPreview = false;
  std::string outputPath;
  FFmpegOptions options;
  std::optional<std::string> encoder;  // "auto", "cpu", "libx264" or an encoder name

  // The feature tags of the switches that are on, in a fixed order, each at most once:
  // fade, speed, random_scaling, concat, volume, background_music, watermark,
  // scrolling_text, then metadata_remove or metadata_custom.
  std::vector<std::string_view> used_features() const;

  bool operator==(const PrepareFFmpegRequest&) const = default;
};

// ---- Reading --------------------------------------------------------------------------

// Reads one record from a JSON object (keys in the value's ascending byte order, unknown
// keys skipped, the first failure wins, then the first missing required key) or from an
// array holding the values in member order. Throws RequestError. Defined for the sixteen
// record types above.
template <class T>
T read_record(const nlohmann::json& v);

// The request as execute_ffmpeg reads its requestData argument.
PrepareFFmpegRequest read_request(const nlohmann::json& v);

}  // namespace kestrune::ffmpeg_builder
