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
  // Read from the object form only, leniently (a value of another kind is no value): the
  // size of the frames the decoder hands the filters, which the coded size is not always
  // (MPEG-2 reports a coded size of 0), the display rotation in degrees (display matrix side
  // data, else the "rotate" tag), the pixel shape "N:M", the two frame rates ffprobe
  // reports ("30/1"), which differ for a variable rate, and the field order ("tt" and "bb"
  // are interlaced, "progressive" is not).
  std::optional<std::int32_t> width;
  std::optional<std::int32_t> height;
  std::optional<double> rotation;
  std::optional<std::string> sample_aspect_ratio;
  std::optional<std::string> avg_frame_rate;
  std::optional<std::string> r_frame_rate;
  std::optional<std::string> field_order;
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

// ---- The argument list -----------------------------------------------------------------
// Every call draws fresh random values, so two calls with one request give two different
// videos. The only I/O is listing a music folder and, once per process, the font lookup.

// A job that cannot be built; what() is the text the runner reports ("No width").
struct BuildError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct BuiltArgs {
  // Without the program name and the runner's progress arguments; one element per argument.
  std::vector<std::string> args;
  // Expected output seconds (source duration / speed); "-t" is this with 3 decimals.
  double duration = 0;
};

// The whole FFmpeg argument list for one attempt with `encoder` (the runner's choice).
// Throws BuildError: "No video stream found", "No width", "No height", a range option that
// is not finite (the text names it), an output duration that is not finite, or a source fps
// that is not finite where the graph needs it (a second video, zoom).
BuiltArgs build_ffmpeg_args(const PrepareFFmpegRequest& request, std::string_view encoder);

// "-c:v", the name, its own arguments, "-pix_fmt", "nv12" for h264_videotoolbox, h264_nvenc,
// h264_qsv and h264_amf (exact names); nothing for any other name, so FFmpeg's default
// encoder for the output applies. `bit_rate` sets videotoolbox's "-b:v" (8 Mbit/s when
// absent, not finite or not above 0; clamped to 2..20 Mbit/s).
std::vector<std::string> encoder_args(std::string_view encoder, std::optional<double> bit_rate);

// The music file for `music_file`: the path itself unless it is a folder, else one of the
// folder's audio files (mp3 wav ogg m4a aac flac, any case) drawn at random. Throws
// BuildError ("Music directory does not exist: …", "Failed to read music directory: …",
// "No audio files found in directory: …"); the builder logs that and goes on without music.
std::string select_music_file(const std::string& music_file);

// `path` as FFmpeg and ffprobe are to be given it: "file:" and the absolute path (relative
// paths are taken from the current folder), so that it cannot be read as an option or a
// protocol. Throws BuildError naming `what` ("source", "output" …) and the path for an
// empty path, one holding a NUL, and a relative one that starts like a URL or a protocol
// ("http://…", "concat:a|b", "pipe:1").
std::string local_media_path(std::string_view path, std::string_view what);

// ---- Random zoom segments ------------------------------------------------------------------

struct ZoomSegment {
  double scale = 1;     // zoom reached at end_frame, at least 1
  double x_offset = 0;  // shift of the zoom centre, -0.4..0.4 of the cropped margin
  double y_offset = 0;
  std::int32_t start_frame = 0;  // first output frame, 0-based
  std::int32_t end_frame = 0;    // last output frame, inclusive
  bool operator==(const ZoomSegment&) const = default;
};

struct ZoomPlacement {
  std::vector<ZoomSegment> segments;  // sorted by start_frame (stable)
  bool used_fallback = false;         // some segment was placed without the overlap test
};

// Places the segments of `options` on `total` frames of `duration` seconds at `fps`; logs one
// warning when the fallback placed a segment.
ZoomPlacement place_zoom_segments(const RandomScalingOptions& options, double duration, double fps,
                                  std::int32_t total);

// The zoompan filter for segments already placed (output size w x h, fps with 3 decimals).
std::string format_zoompan_filter(const std::vector<ZoomSegment>& segments, std::int32_t w,
                                  std::int32_t h, double fps);

// None when nothing is to be zoomed: reversed scale range, duration not above 0 (or not
// finite), no frames, or no segment placed. Throws BuildError for a non-finite scale or
// segment duration option, or a non-finite fps.
//
// zoompan stamps its frames from its own rate, one per input frame, which would undo a
// speed change made before it: with `speed` the rate is the source's times the speed, so
// the output keeps the sped-up timeline and lasts `duration`.
std::optional<std::string> build_zoompan_filter(const RandomScalingOptions& options, std::int32_t w,
                                                std::int32_t h, double duration,
                                                std::optional<double> fps, double speed = 1);

// ---- Text and subtitle overlays -----------------------------------------------------------

// The text for drawtext's text='…': backslashes doubled, then one backslash before each of
// : , ' ( ) [ ] { } ? =  A quote also leaves and re-enters the graph's quoting around its
// escape, because a quote cannot be escaped inside single quotes.
std::string escape_drawtext_text(std::string_view text);

// The drawtext filter of the scrolling text (random place or random speed). The text is drawn
// exactly as given: FFmpeg's % expansion is switched off. Unless it scrolls sideways, a text
// wider than the frame is drawn smaller, to fit it; one that fits keeps its size.
std::string build_drawtext_filter(const ScrollingTextOptions& options);

// The same, drawn with `font_file` rather than the font chosen for the text.
std::string build_drawtext_filter(const ScrollingTextOptions& options,
                                  const std::string& font_file);

// The width of `text` drawn with the first face of `font_file` at a size of one em: the sum of
// its advances with the face's kerning, of its widest line. None when the file cannot be read
// as a scalable font.
std::optional<double> text_width_ems(const std::string& font_file, std::string_view text);

// "#RRGGBB" (any number of leading '#') as the subtitle colour "&H00BBGGRR"; anything that is
// not six single-byte characters logs a warning and gives white, "&H00FFFFFF".
std::string subtitle_colour(std::string_view colour);

// The subtitles filter burning in `subtitle_path` with the fixed style.
std::string build_subtitles_filter(const SubtitleOptions& options, std::string_view subtitle_path);

// ---- Random values ---------------------------------------------------------------------------
// One generator per thread, seeded from the operating system. Draws include both ends; a
// reversed range is drawn with its bounds swapped. Bounds must be finite.
namespace random {

double uniform_real(double a, double b);
std::int64_t uniform_int(std::int64_t a, std::int64_t b);

// uniform_real draws `step` uniformly from 0..kUnitSteps (both included) and maps it here:
// a at 0, b at kUnitSteps exactly, evenly between. Needs a <= b.
inline constexpr std::uint64_t kUnitSteps = std::uint64_t{1} << 53;
double real_at(double a, double b, std::uint64_t step);

}  // namespace random

}  // namespace kestrune::ffmpeg_builder
