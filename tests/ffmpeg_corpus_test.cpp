// Real kinds of input through the real job arguments, checked the way a person looks at the
// result: every source shows a checkerboard with a marked top band (left half white, right
// half black) and a time bar along the bottom, drawn upright in its displayed shape and then
// stored the way that kind of file stores it (turned with a rotation flag, with non-square
// pixels, interlaced, in another codec, container, pixel format or frame timing). The output
// must decode cleanly as even-sized 4:2:0 H.264, stand upright, keep its squares square and
// unbroken (also while zoomed and beside a second video of another shape) and last the
// expected time.
//
// Each case runs in its own process under ctest and makes only the files it needs. With
// KESTRUNE_CORPUS_KEEP set to a folder, every output is copied there for a person to look at.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ffmpeg_builder.hpp"
#include "support/test_support.hpp"

namespace kestrune::ffmpeg_builder {
namespace {
namespace fs = std::filesystem;
using kestrune::testing::RunResult;
using kestrune::testing::TempDir;
using nlohmann::json;

constexpr int kCell = 8;              // checkerboard square, in displayed pixels
constexpr double kSeconds = 2;        // every source lasts this long
constexpr double kDecodeFps = 10;     // output frames are looked at every 0.1 s
constexpr double kMostCombed = 0.01;  // share of a region's pixels in comb teeth

RunResult ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"});
  return kestrune::testing::run(args);
}

json probe(const std::string& path) {
  const RunResult r = kestrune::testing::run(
      {"ffprobe", "-v", "quiet", "-print_format", "json", "-show_format", "-show_streams", path});
  return r.status == 0 ? json::parse(r.out, nullptr, false) : json();
}

// The pattern, drawn on a w x h upright picture at `rate` frames a second; the checkerboard
// moves left by `motion` pixels a second.
std::string pattern(int w, int h, int rate, int motion) {
  const std::string c = std::to_string(kCell);
  return "color=black:s=" + std::to_string(w) + "x" + std::to_string(h) +
         ":r=" + std::to_string(rate) + ":d=" + std::to_string(kSeconds) +
         ",format=yuv444p,geq=lum='if(lt(Y," + c + "),if(lt(X,W/2),235,16),if(gte(Y,H-" + c +
         "),if(lt(abs(X-T/" + std::to_string(kSeconds) + "*W)," + std::to_string(kCell / 2) +
         "),235,16),if(mod(floor((X+T*" + std::to_string(motion) + ")/" + c + ")+floor(Y/" + c +
         "),2),235,16)))':cb=128:cr=128";
}

struct Source {
  const char* id;
  std::string file;   // name in the temp folder
  int w, h;           // displayed size of the pattern
  std::string store;  // filters after the pattern: how the file stores the picture
  std::vector<std::string> codec;
  bool audio = true;
  bool rotate = false;  // flag a 90 degree display rotation afterwards
  int rate = 30;
  int motion = 0;
};

const std::vector<std::string> kH264 = {"-c:v",      "libx264",  "-preset",
                                        "ultrafast", "-pix_fmt", "yuv420p"};

const std::vector<Source>& sources() {
  static const std::vector<Source> all = {
      {"plain", "plain.mp4", 160, 96, "", kH264},
      // A phone holds the picture sideways and flags it to be turned on display.
      {"phone_portrait", "phone.mp4", 96, 160, ",transpose=1", kH264, true, true},
      // An odd size in 4:2:0, which VP9 allows and H.264 does not.
      {"odd_size",
       "odd.webm",
       171,
       97,
       "",
       {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-pix_fmt", "yuv420p"}},
      {"mpeg2",
       "old.mpg",
       160,
       96,
       "",
       {"-c:v", "mpeg2video", "-pix_fmt", "yuv420p", "-c:a", "mp2"}},
      // Two moments in every frame, one in each set of rows, while the board moves.
      {"interlaced_mpeg2",
       "fields.mpg",
       160,
       96,
       ",tinterlace=mode=interleave_top,setfield=tff",
       {"-c:v", "mpeg2video", "-pix_fmt", "yuv420p", "-flags", "+ilme+ildct", "-top", "1", "-b:v",
        "2M", "-c:a", "mp2"},
       true,
       false,
       60,
       60},
      {"hevc_mkv",
       "clip.mkv",
       160,
       96,
       "",
       {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error", "-pix_fmt",
        "yuv420p"}},
      {"vp9_opus_webm",
       "clip.webm",
       160,
       96,
       "",
       {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-pix_fmt", "yuv420p",
        "-c:a", "libopus"}},
      {"yuv444",
       "full.mp4",
       160,
       96,
       "",
       {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv444p"}},
      {"ten_bit",
       "deep.mp4",
       160,
       96,
       "",
       {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p10le"}},
      // A second at 30 frames a second, then one at 5.
      {"variable_rate",
       "vfr.mp4",
       160,
       96,
       ",select='lt(t\\,1)+not(mod(n\\,6))'",
       {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-fps_mode", "vfr"}},
      {"no_audio", "silent.mp4", 160, 96, "", kH264, false},
      // Non-square pixels: 120 stored columns shown as 160.
      {"anamorphic", "wide.mp4", 160, 96, ",scale=120:96,setsar=4/3", kH264},
      {"other_shape", "square.mp4", 96, 96, "", kH264},
      {"tricky_name", "it's 50% a:b [c] \xE4\xB8\xAD\xE6\x96\x87.mp4", 160, 96, "", kH264},
  };
  return all;
}

// The second video of every stack: another shape, another rate.
const Source kSecond = {"second", "second video.mp4", 96, 128, ",fps=25", kH264};

std::string make(const TempDir& dir, const Source& s) {
  const std::string out = (dir.path() / s.file).string();
  std::vector<std::string> args = {"-f", "lavfi", "-i",
                                   pattern(s.w, s.h, s.rate, s.motion) + s.store};
  if (s.audio) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=f=440:d=2"});
  args.insert(args.end(), s.codec.begin(), s.codec.end());
  const std::string first = s.rotate ? out + ".unturned.mp4" : out;
  args.push_back(first);
  RunResult r = ffmpeg(args);
  if (r.status != 0) return "making " + s.file + ": " + r.err;
  if (s.rotate) {
    r = ffmpeg({"-i", first, "-c", "copy", "-metadata:s:v:0", "rotate=90", out});
    if (r.status != 0) return "turning " + s.file + ": " + r.err;
  }
  return "";
}

// ---- Looking at frames ------------------------------------------------------------------

struct Frames {
  int w = 0, h = 0;
  std::vector<std::string> gray;  // w*h bytes each, one every 1/kDecodeFps s
  std::string errors;             // what the decoder complained about
};

// Decoded as a player shows it (turned by any rotation flag), in gray.
Frames decode(const std::string& path, int w, int h) {
  Frames f{w, h, {}, {}};
  const RunResult r = kestrune::testing::run(
      {"ffmpeg", "-hide_banner", "-v", "error", "-i", path, "-vf",
       "fps=" + std::to_string(kDecodeFps) + ",format=gray", "-f", "rawvideo", "-"});
  f.errors = r.err + (r.status != 0 ? "exit " + std::to_string(r.status) : "");
  const std::size_t size = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  for (std::size_t at = 0; size > 0 && at + size <= r.out.size(); at += size)
    f.gray.push_back(r.out.substr(at, size));
  return f;
}

struct Region {
  int x0, y0, x1, y1;  // half-open
};

double mean(const Frames& f, const std::string& frame, Region r) {
  double sum = 0;
  int n = 0;
  for (int y = r.y0; y < r.y1; ++y)
    for (int x = r.x0; x < r.x1; ++x, ++n)
      sum += static_cast<unsigned char>(frame[static_cast<std::size_t>(y) * f.w + x]);
  return n ? sum / n : 0;
}

// The length of the light/dark runs along a line: the mean of those near the median, so that
// the runs the ends cut, the bands and black borders do not count, and a zoomed square of
// 10.4 pixels measures 10.4 rather than 10 or 11.
double typical_run(const std::vector<bool>& line) {
  std::vector<int> runs;
  int len = 0;
  for (std::size_t i = 1; i <= line.size(); ++i) {
    ++len;
    if (i == line.size() || line[i] != line[i - 1]) {
      runs.push_back(len);
      len = 0;
    }
  }
  if (runs.size() < 3) return 0;
  runs = std::vector<int>(runs.begin() + 1, runs.end() - 1);
  std::vector<int> sorted = runs;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[sorted.size() / 2];
  double sum = 0;
  int n = 0;
  for (int r : runs)
    if (r >= 0.6 * median && r <= 1.4 * median) sum += r, ++n;
  return sum / n;
}

// The middle value of `values`, leaving out the zeros of lines that crossed no squares.
double median_of_measured(std::vector<double> values) {
  values.erase(std::remove(values.begin(), values.end(), 0.0), values.end());
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Width over height of the checkerboard's squares inside `r`, in displayed pixels: the median
// over every row and every column of the region. A line along an edge between zoomed squares
// crosses grey pixels that the threshold breaks into short runs: a few fixed lines can all
// fall on such edges, but they are a small share of all the lines.
double square_shape(const Frames& f, const std::string& frame, Region r, double sar) {
  const auto light = [&](int x, int y) {
    return static_cast<unsigned char>(frame[static_cast<std::size_t>(y) * f.w + x]) > 125;
  };
  std::vector<double> across, down;
  for (int y = r.y0; y < r.y1; ++y) {
    std::vector<bool> row;
    for (int x = r.x0; x < r.x1; ++x) row.push_back(light(x, y));
    across.push_back(typical_run(row));
  }
  for (int x = r.x0; x < r.x1; ++x) {
    std::vector<bool> col;
    for (int y = r.y0; y < r.y1; ++y) col.push_back(light(x, y));
    down.push_back(typical_run(col));
  }
  const double a = median_of_measured(across), d = median_of_measured(down);
  return d > 0 ? a * sar / d : 0;
}

// The share of pixels inside `r` that stand out from the rows above and below them both, by
// far and the same way, next to one above or below that stands out the other way: the teeth
// of a comb, many where two moments are woven into one frame, none in a picture of squares,
// however zoomed, blurred or noisy. A lone row out of place, such as a deinterlacer's guess at
// the edge of a moving square once zoomed, stands out alone.
double combed(const Frames& f, const std::string& frame, Region r) {
  const auto at = [&](int x, int y) {
    return static_cast<int>(
        static_cast<unsigned char>(frame[static_cast<std::size_t>(y) * f.w + x]));
  };
  // 1 above both neighbours, -1 below both, 0 otherwise; 0 where a neighbour is outside `r`.
  const auto spike = [&](int x, int y) {
    if (y <= r.y0 || y + 1 >= r.y1) return 0;
    const int up = at(x, y) - at(x, y - 1), down = at(x, y) - at(x, y + 1);
    return up > 60 && down > 60 ? 1 : up < -60 && down < -60 ? -1 : 0;
  };
  int n = 0, teeth = 0;
  for (int y = r.y0 + 1; y + 1 < r.y1; ++y)
    for (int x = r.x0; x < r.x1; ++x, ++n) {
      const int s = spike(x, y);
      if (s != 0 && (spike(x, y - 1) == -s || spike(x, y + 1) == -s)) ++teeth;
    }
  return n ? static_cast<double>(teeth) / n : 0;
}

// Where the time bar stands in the bottom band, as a fraction of the region's width.
double bar_position(const Frames& f, const std::string& frame, Region r) {
  const int y = r.y1 - kCell / 2;
  double sum = 0, weight = 0;
  for (int x = r.x0; x < r.x1; ++x) {
    const double v = static_cast<unsigned char>(frame[static_cast<std::size_t>(y) * f.w + x]);
    if (v > 125) {
      sum += x;
      weight += 1;
    }
  }
  return weight > 0 ? (sum / weight - r.x0) / (r.x1 - r.x0) : -1;
}

double rational(const std::string& s) {
  const auto colon = s.find(':');
  if (colon == std::string::npos) return 1;
  const double n = std::atof(s.substr(0, colon).c_str()),
               d = std::atof(s.substr(colon + 1).c_str());
  return n > 0 && d > 0 ? n / d : 1;
}

// How much of the pixel [a, a + 1) lies in the odd ones of squares `side` long that start
// at `shift`.
double odd_share(double a, double side, double shift) {
  // The length of the odd squares in [0, t), t counted in squares.
  const auto odd_before = [](double t) {
    const double pairs = std::floor(t / 2);
    return pairs + std::max(t - 2 * pairs - 1, 0.0);
  };
  return side * (odd_before((a + 1 - shift) / side) - odd_before((a - shift) / side));
}

// A checkerboard of cw x ch pixel squares moved by (px, py), each pixel lit by the share of
// it a light square covers, so that edges between squares come out grey, with a fixed ripple
// of up to 40 either way on top: about what the job's noise and sharpening leave on the grey
// rows of a zoomed output, while the squares' insides stay far from the threshold.
Frames board(int w, int h, double cw, double ch, double px, double py) {
  Frames f{w, h, {std::string(static_cast<std::size_t>(w) * h, '\0')}, ""};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double ox = odd_share(x, cw, px), oy = odd_share(y, ch, py);
      const double lit = ox * (1 - oy) + (1 - ox) * oy;  // one of the two odd, not both
      const std::uint32_t hash =
          static_cast<std::uint32_t>(x) * 73856093u ^ static_cast<std::uint32_t>(y) * 19349663u;
      const int ripple = static_cast<int>(hash % 81) - 40;
      const int v = static_cast<int>(std::lround(16 + (235 - 16) * lit)) + ripple;
      f.gray[0][static_cast<std::size_t>(y) * w + x] = static_cast<char>(std::clamp(v, 0, 255));
    }
  return f;
}

// The shape comes out the same wherever the edges fall under the measured lines, and a picture
// out of shape measures out of shape.
TEST(SquareShape, MeasuresSquaresWhereverTheirEdgesFall) {
  struct Case {
    const char* what;
    double cw, ch;  // stored pixels
    double sar;
  };
  const Case cases[] = {
      {"unzoomed", 8, 8, 1},          {"zoomed 1.2", 9.6, 9.6, 1},
      {"zoomed 1.3", 10.4, 10.4, 1},  {"non-square pixels, zoomed 1.2", 7.2, 9.6, 4.0 / 3},
      {"stretched wide", 11, 9.6, 1}, {"squashed flat", 9.6, 11, 1},
  };
  // The region the corpus measures on a zoomed stack of two 160 x 96 videos.
  const Region left{0, 12, 112, 84};
  for (const Case& c : cases)
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 8; ++j) {
        const double px = c.cw * i / 8, py = c.ch * j / 8;
        SCOPED_TRACE(std::string(c.what) + ", moved by " + std::to_string(px) + ", " +
                     std::to_string(py));
        const Frames f = board(120, 96, c.cw, c.ch, px, py);
        // Runs are whole pixels: their mean comes within about 2 % of a square's side.
        EXPECT_NEAR(square_shape(f, f.gray[0], left, c.sar), c.cw * c.sar / c.ch, 0.03);
      }
}

// A checkerboard of 8 x 8 squares, each row drawn moved right by shift(y) pixels.
Frames shifted_rows(int w, int h, int (*shift)(int)) {
  Frames f{w, h, {std::string(static_cast<std::size_t>(w) * h, '\0')}, ""};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int cx = (x - shift(y) + kCell * w) / kCell;  // kept above 0 for the division
      f.gray[0][static_cast<std::size_t>(y) * w + x] =
          static_cast<char>((cx + y / kCell) % 2 ? 235 : 16);
    }
  return f;
}

TEST(Combed, FindsWovenRowsAndNotALoneRowOutOfPlace) {
  struct Case {
    const char* what;
    int (*shift)(int y);
    bool woven;
  };
  const Case cases[] = {
      {"still", [](int) { return 0; }, false},
      // Zoomed, the deinterlacer's guess at a moving edge lies between rows that agree.
      {"one row out of place in each row of squares",
       [](int y) { return y % kCell == kCell / 2 ? 2 : 0; }, false},
      {"fields 1 pixel apart", [](int y) { return y % 2; }, true},
      {"fields 3 pixels apart", [](int y) { return 3 * (y % 2); }, true},
  };
  const Region left{0, 12, 112, 84};
  for (const Case& c : cases) {
    const Frames f = shifted_rows(120, 96, c.shift);
    if (c.woven) {
      EXPECT_GT(combed(f, f.gray[0], left), kMostCombed) << c.what;
    } else {
      EXPECT_LT(combed(f, f.gray[0], left), kMostCombed) << c.what;
    }
  }
}

// ---- The jobs -------------------------------------------------------------------------------

enum class Job { plain, picture, timeline };

struct Param {
  std::size_t source;
  Job job;
};

std::string name_of(const ::testing::TestParamInfo<Param>& info) {
  const char* job = info.param.job == Job::plain     ? "plain_job"
                    : info.param.job == Job::picture ? "zoom_stack_speed"
                                                     : "zoom_timeline";
  return std::string(sources()[info.param.source].id) + "_" + job;
}

void PrintTo(const Param& p, std::ostream* os) {
  *os << sources()[p.source].id << " / " << static_cast<int>(p.job);
}

std::vector<Param> params() {
  std::vector<Param> out;
  for (std::size_t i = 0; i < sources().size(); ++i) {
    out.push_back({i, Job::plain});
    out.push_back({i, Job::picture});
  }
  // zoompan numbers frames: on a variable rate its timeline drifts unless it gets a steady one.
  for (std::size_t i = 0; i < sources().size(); ++i)
    if (std::string(sources()[i].id) == "variable_rate") out.push_back({i, Job::timeline});
  return out;
}

class Corpus : public ::testing::TestWithParam<Param> {};

TEST_P(Corpus, OutputLooksRight) {
  const Source& s = sources()[GetParam().source];
  const Job job = GetParam().job;
  TempDir dir;
  ASSERT_EQ(make(dir, s), "");
  const bool stacked = job == Job::picture;
  if (stacked) {
    ASSERT_EQ(make(dir, kSecond), "");
  }

  // The source as the page sends it back: the probe's record, a whole fps.
  const std::string path = (dir.path() / s.file).string();
  const json p = probe(path);
  ASSERT_TRUE(p.is_object()) << "probe of " << s.file;
  json video = {{"path", path}, {"streams", p.at("streams")}, {"format", p.at("format")}};
  for (const auto& st : p["streams"]) {
    if (st.value("codec_type", "") != "video") continue;
    const std::string avg = st.value("avg_frame_rate", "0/0");
    const auto slash = avg.find('/');
    const double den = std::atof(avg.substr(slash + 1).c_str());
    if (den > 0) video["fps"] = std::lround(std::atof(avg.substr(0, slash).c_str()) / den);
    break;
  }
  PrepareFFmpegRequest r;
  r.video = read_record<VideoInfo>(video);
  r.outputPath = (dir.path() / ("out of " + s.file + ".mp4")).string();
  double speed = 1;
  if (job == Job::picture) {
    r.options.randomScalingOptions = {true, 3, 1.2, 1.3, 0.3, 0.5};
    r.options.videoConcatOptions = {true, (dir.path() / kSecond.file).string(), "horizontal"};
    speed = 1.25;
    r.options.videoSpeedOptions = {true, speed, speed};
  } else if (job == Job::timeline) {
    r.options.randomScalingOptions = {true, 3, 1, 1, 0.3, 0.5};  // zoom that never enlarges
  }
  const BuiltArgs built = build_ffmpeg_args(r, "libx264");
  std::vector<std::string> args(built.args.begin(), built.args.end() - 1);
  args.insert(args.end(), {"-preset", "ultrafast", r.outputPath});
  args.insert(args.begin(), "ffmpeg");
  const RunResult run = kestrune::testing::run(args);
  SCOPED_TRACE(::testing::PrintToString(built.args));
  ASSERT_EQ(run.status, 0) << run.err;
  if (const char* keep = std::getenv("KESTRUNE_CORPUS_KEEP")) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info->name();
    std::replace(name.begin(), name.end(), '/', '_');
    fs::copy_file(r.outputPath, fs::path(keep) / (name + ".mp4"),
                  fs::copy_options::overwrite_existing);
  }

  // What a player is given.
  const json out = probe(r.outputPath);
  ASSERT_TRUE(out.is_object());
  json v;
  int audio_streams = 0;
  for (const auto& st : out["streams"]) {
    if (st.value("codec_type", "") == "video") v = st;
    if (st.value("codec_type", "") == "audio") ++audio_streams;
  }
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.value("codec_name", ""), "h264");
  EXPECT_EQ(v.value("pix_fmt", ""), "yuv420p");
  const int w = v.value("width", 0), h = v.value("height", 0);
  EXPECT_EQ(w % 2, 0) << w;
  EXPECT_EQ(h % 2, 0) << h;
  EXPECT_EQ(audio_streams, s.audio ? 1 : 0);
  const double seconds = std::stod(out["format"].value("duration", "0"));
  EXPECT_NEAR(seconds, std::stod(p["format"].value("duration", "0")) / speed, 0.1);

  // Upright and in its own shape: the picture the source shows, at its displayed size.
  const double sar = rational(v.value("sample_aspect_ratio", "1:1"));
  const int sw = s.w - s.w % 2, sh = s.h - s.h % 2;
  EXPECT_NEAR(w * sar, stacked ? 2 * sw : sw, 2) << "displayed width";
  EXPECT_NEAR(h, sh, 1);

  const Frames f = decode(r.outputPath, w, h);
  EXPECT_EQ(f.errors, "") << "the output does not decode cleanly";
  ASSERT_GE(f.gray.size(), 5u);
  const int source_w = stacked ? w / 2 : w;
  const Region whole_source{0, 0, source_w, h};
  // The first frame is never zoomed: the marked band is at the top, white on the left.
  const std::string& first = f.gray.front();
  EXPECT_GT(mean(f, first, {2, 1, source_w / 2 - 2, kCell - 2}), 170) << "top-left of the band";
  EXPECT_LT(mean(f, first, {source_w / 2 + 2, 1, source_w - 2, kCell - 2}), 80)
      << "top-right of the band";
  EXPECT_NEAR(square_shape(f, first, {0, kCell, source_w, h - kCell}, sar), 1, 0.06)
      << "source squares, first frame";
  if (stacked) {
    // The second video, fitted into its half on black: its squares stay square too.
    EXPECT_NEAR(square_shape(f, first, {w / 2, kCell, w, h - kCell}, sar), 1, 0.06)
        << "second video squares, first frame";
  }
  // Later frames, zoomed or not: measured where the source always is.
  for (std::size_t i = 2; i < f.gray.size(); i += 3) {
    SCOPED_TRACE("frame at " + std::to_string(i / kDecodeFps) + " s");
    const Region left =
        stacked ? Region{0, h / 8, w * 7 / 20, h * 7 / 8} : Region{0, h / 8, w, h * 7 / 8};
    EXPECT_NEAR(square_shape(f, f.gray[i], left, sar), 1, 0.08);
    EXPECT_LT(combed(f, f.gray[i], left), kMostCombed) << "edges combed";
  }
  if (job == Job::timeline) {
    // The bar shows the source's time; the second half of the source has a frame every
    // 0.2 s, so the bar may lag that much there.
    for (double t : {0.5, 0.9, 1.3, 1.6}) {
      const auto i = static_cast<std::size_t>(std::lround(t * kDecodeFps));
      ASSERT_LT(i, f.gray.size());
      const double shown = bar_position(f, f.gray[i], whole_source) * kSeconds;
      EXPECT_NEAR(shown, t, t < 1 ? 0.12 : 0.3) << "output time " << t << " s";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, Corpus, ::testing::ValuesIn(params()), name_of);

}  // namespace
}  // namespace kestrune::ffmpeg_builder
