// The FFmpeg argument list: exact lists for the main shapes (drawn values checked by range),
// each step's branches, the music folder, the encoder table, and the failures.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ffmpeg_builder.hpp"
#include "ffmpeg_test_util.hpp"
#include "numfmt.hpp"
#include "support/test_support.hpp"

// Option groups are written with designated initializers; members left out keep their
// defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kestrune::ffmpeg_builder {
namespace {
namespace fs = std::filesystem;
using kestrune::testing::kAlwaysPattern;
using kestrune::testing::matches_drawn;
using kestrune::testing::TempDir;
using kestrune::testing::write_file;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr double kInf = std::numeric_limits<double>::infinity();

// The base request most tests start from: 1920x1080, 12.5 s, with no frame rate, bit rate or
// option set, so the builder's fallbacks show, such as 30 fps. The video stream goes in first
// because tests overwrite streams[0] to change the picture; extra tracks are pushed behind it.
PrepareFFmpegRequest source(bool with_audio = true) {
  PrepareFFmpegRequest r;
  r.video.path = "/in/source clip.mp4";
  r.video.streams.push_back({"video", 1920, 1080});
  if (with_audio) r.video.streams.push_back({"audio", std::nullopt, std::nullopt});
  r.video.format.duration = 12.5;
  r.outputPath = "/out/result.mp4";
  return r;
}

// Compares a built list with the expected one: elements holding "{" are drawn patterns
// (see matches_drawn), the others must be equal.
void expect_args(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  // ASSERT leaves this helper before the loop could index past a shorter list, but it does not
  // stop the calling test. The whole list is printed, since one extra argument shifts all those
  // after it.
  ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got);
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i].find('{') != std::string::npos)
      EXPECT_TRUE(matches_drawn(got[i], want[i])) << "argument " << i;
    else
      EXPECT_EQ(got[i], want[i]) << "argument " << i;
  }
}

// Gives the value after the first occurrence of the flag, or an empty string when the flag is
// missing or stands last. With "-map" that is the video's map, because the video is mapped before
// the sound.
std::string arg_after(const std::vector<std::string>& args, const std::string& flag) {
  const auto it = std::find(args.begin(), args.end(), flag);
  return it == args.end() || it + 1 == args.end() ? std::string() : *(it + 1);
}

// Builds anew on every call, so two calls on the same request give different drawn values. Tests
// that check several parts of one graph keep the returned string. The software encoder name is
// used because it adds no encoder options.
std::string graph_of(const PrepareFFmpegRequest& r) {
  return arg_after(build_ffmpeg_args(r, "libx264").args, "-filter_complex");
}

std::vector<std::string> inputs_of(const std::vector<std::string>& args) {
  std::vector<std::string> in;
  // Written as i + 1 < size() so that an empty list ends the loop at once; size() - 1 would wrap
  // around to a huge unsigned number.
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-i") in.push_back(args[i + 1]);
  return in;
}

// ---- Child cases: the warning of a music path that cannot be used -------------------------

constexpr const char* kChildVar = "KESTRUNE_ARGS_LOG_CASE";

// Standard output is how the child reports back: one input path per line, in FFmpeg's numbering
// order, which the parent compares with the captured text.
void print_inputs_of(PrepareFFmpegRequest r) {
  for (const auto& in : inputs_of(build_ffmpeg_args(r, "libx264").args))
    std::printf("%s\n", in.c_str());
}

// The work is done by the initialiser, ahead of the tests, when the environment variable named by
// kChildVar picks a case; the bool itself is not read. The case names must match those passed to
// log_child::run further down. A child process lets the parent look at the log output of a single
// build on its own.
[[maybe_unused]] const bool kIsChild = kestrune::testing::log_child::run_if_child(
    kChildVar,
    {{"missing_music",
      [] {
        // The watermark is there to show the numbering: when the music is left out, the mark must
        // move up and become input 1, or the graph would refer to an input that does not exist.
        auto r = source();
        r.options.audioOptions = {.addBackgroundMusic = true, .musicFile = "/no/such/music"};
        r.options.watermarkOptions = {.mediaWatermark = true, .watermarkFile = "/in/mark.png"};
        print_inputs_of(r);
      }},
     {"empty_folder",
      [] {
        // The parent has to set KESTRUNE_ARGS_MUSIC before it starts this case, because
        // std::getenv returns null for a missing variable and a string cannot be built from null.
        auto r = source();
        r.options.audioOptions = {.addBackgroundMusic = true,
                                  .musicFile = std::getenv("KESTRUNE_ARGS_MUSIC")};
        r.options.videoConcatOptions = {.enableConcat = true, .concatVideoPath = "/in/b.mp4"};
        r.options.watermarkOptions = {.mediaWatermark = true, .watermarkFile = "/in/mark.png"};
        print_inputs_of(r);
      }},
     {"music_file",
      [] {
        auto r = source();
        r.options.audioOptions = {.addBackgroundMusic = true,
                                  .musicFile = std::getenv("KESTRUNE_ARGS_MUSIC")};
        print_inputs_of(r);
      }},
     {"extra_tracks_sped_up",
      [] {
        // Two audio and two subtitle tracks with a fixed speed of 1.5. The speed change sends the
        // sound through the filter graph, which takes one audio track, so the second one is left
        // out and must be named in the log together with the subtitles.
        auto r = source();
        r.video.streams.push_back({"audio", std::nullopt, std::nullopt});
        r.video.streams.push_back({"subtitle", std::nullopt, std::nullopt});
        r.video.streams.push_back({"subtitle", std::nullopt, std::nullopt});
        r.options.videoSpeedOptions = {true, 1.5, 1.5};
        print_inputs_of(r);
      }},
     {"extra_tracks_as_they_are", [] {
        auto r = source();
        r.video.streams.push_back({"audio", std::nullopt, std::nullopt});
        print_inputs_of(r);
      }}});

// ---- Shapes ----------------------------------------------------------------------------------

TEST(BuildArgs, AllSwitchesOff) {
  // The sound differs only in its map: with audio the source's tracks are mapped straight as
  // "0:a", outside the filter graph, and without audio there is no map at all, since FFmpeg fails
  // on a map that matches no stream.
  struct Case {
    bool audio;
    std::vector<std::string> maps;
  };
  for (const Case& c : {Case{true, {"-map", "0:a"}}, Case{false, {}}}) {
    SCOPED_TRACE(c.audio ? "with audio" : "without audio");
    const BuiltArgs built = build_ffmpeg_args(source(c.audio), "libx264");
    std::vector<std::string> want = {"-hide_banner",
                                     "-y",
                                     "-i",
                                     "file:/in/source clip.mp4",
                                     "-filter_complex",
                                     "[0:v]" + kAlwaysPattern + "[vout]",
                                     "-map",
                                     "[vout]"};
    want.insert(want.end(), c.maps.begin(), c.maps.end());
    want.insert(want.end(), {"-t", "12.500", "-pix_fmt", "yuv420p", "file:/out/result.mp4"});
    expect_args(built.args, want);
    EXPECT_EQ(built.duration, 12.5);
  }
}

TEST(BuildArgs, MusicWatermarkSpeedRemoveOnVideoToolbox) {
  TempDir dir;
  const std::string music = (dir.path() / "song.mp3").string();
  write_file(music, "not really audio");
  // Each range has equal ends, which removes the draw and lets the list be written out: volume 30
  // becomes 0.3, size 15 becomes 0.15, and speed 1.1 becomes setpts factor 1/1.1 =
  // 0.9090909090909091. The music is input 1 and the mark input 2. The 3,000,000 bit rate lies
  // inside the encoder's limits and passes unchanged.
  auto r = source();
  r.video.format.bit_rate = 3'000'000;
  r.options.audioOptions = {.addBackgroundMusic = true,
                            .musicFile = music,
                            .backgroundMusicVolumeMin = 30,
                            .backgroundMusicVolumeMax = 30};
  r.options.watermarkOptions = {.mediaWatermark = true,
                                .watermarkFile = "/in/mark.png",
                                .watermarkSize = 15,
                                .watermarkPosition = "bottom-right",
                                .watermarkOpacity = 0.8};
  r.options.videoSpeedOptions = {.adjustSpeed = true, .speedMin = 1.1, .speedMax = 1.1};
  r.options.metadataOptions.metadataMode = "remove";

  const BuiltArgs built = build_ffmpeg_args(r, "h264_videotoolbox");
  expect_args(built.args,
              {"-hide_banner",
               "-y",
               "-i",
               "file:/in/source clip.mp4",
               "-stream_loop",
               "-1",
               "-i",
               "file:" + music,
               "-stream_loop",
               "-1",
               "-i",
               "file:/in/mark.png",
               "-filter_complex",
               "[0:a]atempo=1.1[a0];[1:a]volume=0.3[a1];"
               "[a0][a1]amix=inputs=2:duration=shortest[aout];"
               "[0:v]setpts=0.9090909090909091*PTS," +
                   kAlwaysPattern +
                   "[vout];"
                   "[2:v]scale=iw*0.15:-1,format=rgba,colorchannelmixer=aa=0.8[watermark];"
                   "[vout][watermark]overlay=main_w-overlay_w-10:main_h-overlay_h-10[final]",
               "-map",
               "[final]",
               "-map",
               "[aout]",
               "-t",
               "11.364",
               "-map_metadata",
               "-1",
               "-c:v",
               "h264_videotoolbox",
               "-b:v",
               "3000000",
               "-pix_fmt",
               "nv12",
               "file:/out/result.mp4"});
  // The returned duration keeps full precision, while "-t" carries three decimals: 12.5 / 1.1 =
  // 11.3636… is written as 11.364.
  EXPECT_EQ(built.duration, 12.5 / 1.1);
}

TEST(BuildArgs, ConcatModes) {
  // The second video is fitted into the source's size keeping its shape; the stack runs at
  // the source's rate (30 when the probe gave none).
  const std::string fit =
      "[0:v]setsar=1[v0];[1:v]scale='max(2,min(1920,trunc(1080*dar/2)*2))':"
      "'max(2,min(1080,trunc(1920/dar/2)*2))',setsar=1,pad=1920:1080:(ow-iw)/2:(oh-ih)/2[v1];";
  // Worked example for the fit: a second video with dar 9/16 gets width trunc(1080*0.5625/2)*2 =
  // 606, and its height is capped at 1080. Padding then centres it in 1920x1080 with (1920-606)/2
  // = 657 at the left. Dividing by 2 before trunc and doubling after keeps both sizes even, and
  // max(2,…) stops an extreme shape from reaching 0.
  const std::string side_by_side = fit + "[v0][v1]hstack=inputs=2,fps=30[v];";
  const std::string stacked = fit + "[v0][v1]vstack=inputs=2,fps=30[v];";
  struct Case {
    std::optional<std::string> mode;
    std::string parts;
  };
  // Only an absent mode or the exact word "horizontal" puts the videos side by side. Any other
  // text, including an empty one or a different case, stacks them.
  const Case cases[] = {{std::nullopt, side_by_side},
                        {"horizontal", side_by_side},
                        {"Horizontal", stacked},
                        {"vertical", stacked},
                        {"", stacked}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode.value_or("(absent)"));
    auto r = source();
    r.options.videoConcatOptions = {
        .enableConcat = true, .concatVideoPath = "/in/b.mp4", .concatMode = c.mode};
    // The second video is repeated without end by "-stream_loop -1", so "-t" with the source's
    // 12.500 s is what ends the output. Sound comes from the source alone ("0:a"); the second
    // video's own sound is not mapped.
    expect_args(
        build_ffmpeg_args(r, "libx264").args,
        {"-hide_banner", "-y", "-i", "file:/in/source clip.mp4", "-stream_loop", "-1", "-i",
         "file:/in/b.mp4", "-filter_complex", c.parts + "[v]" + kAlwaysPattern + "[vout]", "-map",
         "[vout]", "-map", "0:a", "-t", "12.500", "-pix_fmt", "yuv420p", "file:/out/result.mp4"});
  }
}

// ---- The picture's size and shape ------------------------------------------------------------

Stream picture(std::optional<std::int32_t> coded_w, std::optional<std::int32_t> coded_h,
               std::optional<std::int32_t> w, std::optional<std::int32_t> h,
               std::optional<double> rotation = std::nullopt,
               std::optional<std::string> sar = std::nullopt,
               std::optional<std::string> field_order = std::nullopt) {
  // The braces fill the type and the coded size; the displayed size is set separately below, so
  // that a case can make the two disagree. The frame rates stay unset here.
  Stream s{"video", coded_w, coded_h};
  s.field_order = std::move(field_order);
  s.width = w;
  s.height = h;
  s.rotation = rotation;
  s.sample_aspect_ratio = std::move(sar);
  return s;
}

// Every size the graph uses is the picture FFmpeg hands the filters: turned upright, in square
// pixels, even; the zoom works at that size, and so does the stack's fitting.
TEST(BuildArgs, SizesAreThoseOfTheUprightPicture) {
  struct Case {
    const char* name;
    Stream stream;
    std::string prepare;  // first filters of the chain
    const char* size;     // the zoom's output size
  };
  // Worked values: 1440x1080 with 4:3 pixels is 1440*4/3 = 1920 wide. Turned by 90 degrees, the
  // pixels turn as well, so the upright 1080x1440 becomes 1080*3/4 = 810 wide. An odd 853x479
  // loses one column and one row by crop, after the turn where there is one. A turn of 3 degrees
  // does not swap the sides, and a pixel shape of "0:1" or "4:x" counts as square.
  const Case cases[] = {
      {"coded size alone", picture(1920, 1080, std::nullopt, std::nullopt), "", "1920x1080"},
      {"frame size wins over the coded one", picture(1920, 1088, 1920, 1080), "", "1920x1080"},
      {"coded size 0 (MPEG-2)", picture(0, 0, 720, 480), "", "720x480"},
      {"frame size 0", picture(640, 360, 0, 0), "", "640x360"},
      {"phone, display matrix 90", picture(1920, 1080, 1920, 1080, 90), "", "1080x1920"},
      {"phone, display matrix -90", picture(1920, 1080, 1920, 1080, -90), "", "1080x1920"},
      {"turned 270", picture(1920, 1080, 1920, 1080, 270), "", "1080x1920"},
      {"upside down", picture(1920, 1080, 1920, 1080, 180), "", "1920x1080"},
      {"a few degrees off", picture(1920, 1080, 1920, 1080, 3), "", "1920x1080"},
      {"odd size", picture(853, 479, 853, 479), "crop=852:478:0:0,", "852x478"},
      {"odd and turned", picture(479, 853, 479, 853, 90), "crop=852:478:0:0,", "852x478"},
      {"non-square pixels", picture(1440, 1080, 1440, 1080, std::nullopt, "4:3"),
       "scale=1920:1080,setsar=1,", "1920x1080"},
      {"non-square pixels, turned", picture(1440, 1080, 1440, 1080, 90, "4:3"),
       "scale=810:1440,setsar=1,", "810x1440"},
      {"square pixels", picture(1920, 1080, 1920, 1080, std::nullopt, "1:1"), "", "1920x1080"},
      {"unknown pixel shape", picture(1920, 1080, 1920, 1080, std::nullopt, "0:1"), "",
       "1920x1080"},
      {"malformed pixel shape", picture(1920, 1080, 1920, 1080, std::nullopt, "4:x"), "",
       "1920x1080"},
      {"interlaced, top field first", picture(0, 0, 720, 480, std::nullopt, "1:1", "tt"),
       "yadif=deint=interlaced,", "720x480"},
      {"interlaced, bottom first, non-square", picture(0, 0, 720, 576, std::nullopt, "16:15", "bb"),
       "yadif=deint=interlaced,scale=768:576,setsar=1,", "768x576"},
      {"progressive", picture(0, 0, 720, 480, std::nullopt, "1:1", "progressive"), "", "720x480"},
      {"field order unknown", picture(0, 0, 720, 480, std::nullopt, "1:1", "unknown"), "",
       "720x480"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = source();
    r.video.streams[0] = c.stream;
    // The zoom is switched on because zoompan has to be told its output size, which makes the size
    // the builder worked out visible in the graph.
    r.options.randomScalingOptions = {true, 2, 1.1, 1.3, 1, 2};
    const std::string graph = graph_of(r);
    // The text must start with exactly the expected filters followed by "eq=", so an empty prepare
    // also proves that nothing was put in front for a picture that needs no preparing.
    EXPECT_THAT(graph, ::testing::StartsWith("[0:v]" + c.prepare + "eq=")) << graph;
    EXPECT_THAT(graph, HasSubstr(std::string(":d=1:s=") + c.size + ":fps=30.000,")) << graph;
  }
}

TEST(BuildArgs, TheStackKeepsEveryShapeAndTheZoomItsSize) {
  struct Case {
    std::optional<std::string> mode;
    Stream stream;
    std::string parts;
    const char* size;
  };
  // Rebuilds the fitting step for any target size. The width and height passed in are those of the
  // prepared source, not of the whole stack.
  const auto fit = [](const char* w, const char* h) {
    return std::string("[1:v]scale='max(2,min(") + w + ",trunc(" + h + "*dar/2)*2))':'max(2,min(" +
           h + ",trunc(" + w + "/dar/2)*2))',setsar=1,pad=" + w + ":" + h +
           ":(ow-iw)/2:(oh-ih)/2[v1];";
  };
  // The zoom works on the stacked picture, so one side is doubled: 1920 becomes 3840 side by side,
  // 1080 becomes 2160 when stacked. A source turned by -90 is 1080x1920 first and then 2160x1920.
  // The source's own part is a plain setsar=1 when nothing else prepares it, and otherwise the
  // crop or scale it needs.
  const Case cases[] = {
      {"horizontal", picture(1920, 1080, 1920, 1080),
       "[0:v]setsar=1[v0];" + fit("1920", "1080") + "[v0][v1]hstack=inputs=2,fps=30[v];",
       "3840x1080"},
      {"vertical", picture(1920, 1080, 1920, 1080),
       "[0:v]setsar=1[v0];" + fit("1920", "1080") + "[v0][v1]vstack=inputs=2,fps=30[v];",
       "1920x2160"},
      {"horizontal", picture(1920, 1080, 1920, 1080, -90),
       "[0:v]setsar=1[v0];" + fit("1080", "1920") + "[v0][v1]hstack=inputs=2,fps=30[v];",
       "2160x1920"},
      {"horizontal", picture(853, 479, 853, 479),
       "[0:v]crop=852:478:0:0[v0];" + fit("852", "478") + "[v0][v1]hstack=inputs=2,fps=30[v];",
       "1704x478"},
      {"vertical", picture(0, 0, 720, 576, std::nullopt, "16:15"),
       "[0:v]scale=768:576,setsar=1[v0];" + fit("768", "576") +
           "[v0][v1]vstack=inputs=2,fps=30[v];",
       "768x1152"},
  };
  for (const auto& c : cases) {
    // Dereferencing the mode relies on all cases above naming one; a case with an absent mode
    // would need value_or, as in ConcatModes.
    SCOPED_TRACE(*c.mode + " " + c.size);
    auto r = source();
    r.video.streams[0] = c.stream;
    r.options.videoConcatOptions = {
        .enableConcat = true, .concatVideoPath = "/in/b.mp4", .concatMode = c.mode};
    r.options.randomScalingOptions = {true, 2, 1.1, 1.3, 1, 2};
    const std::string graph = graph_of(r);
    // After a stack the common chain reads from [v] and no longer from [0:v]. Reading the source
    // again here would throw the second video away.
    EXPECT_THAT(graph, ::testing::StartsWith(c.parts + "[v]eq=")) << graph;
    EXPECT_THAT(graph, HasSubstr(std::string(":d=1:s=") + c.size + ":fps=30.000,")) << graph;
  }
}

TEST(BuildArgs, OutputIsEvenSizedFourTwoZeroOnEveryEncoder) {
  struct Case {
    const char* encoder;
    const char* format;
  };
  // The four hardware encoders with options of their own get nv12. Other names, here libx264, an
  // empty one and h264_vaapi, fall back to yuv420p. Both formats store colour at half size in each
  // direction, which is why the sizes elsewhere are kept even.
  for (const auto& c :
       {Case{"libx264", "yuv420p"}, Case{"", "yuv420p"}, Case{"h264_vaapi", "yuv420p"},
        Case{"h264_nvenc", "nv12"}, Case{"h264_qsv", "nv12"}, Case{"h264_amf", "nv12"},
        Case{"h264_videotoolbox", "nv12"}}) {
    SCOPED_TRACE(c.encoder);
    const auto args = build_ffmpeg_args(source(), c.encoder).args;
    // Encoder options and the general fallback both know this flag, so the count guards against it
    // being written twice when an encoder brings its own.
    EXPECT_EQ(std::count(args.begin(), args.end(), "-pix_fmt"), 1);
    EXPECT_EQ(arg_after(args, "-pix_fmt"), c.format);
    EXPECT_EQ(args.back(), "file:/out/result.mp4");
  }
}

TEST(BuildArgs, StackRunsAtTheSourceRate) {
  auto r = source();
  r.options.videoConcatOptions = {.enableConcat = true, .concatVideoPath = "/in/b.mp4"};
  struct Case {
    std::optional<double> fps;
    const char* want;
  };
  // Rates below 1 are raised, so 0.5 becomes 1, and a missing rate becomes 30. An infinite one,
  // tried below, is refused with an error, as it could not be written into the graph.
  for (const auto& c :
       {Case{25, "hstack=inputs=2,fps=25[v]"}, Case{29.97, "hstack=inputs=2,fps=29.97[v]"},
        Case{0.5, "hstack=inputs=2,fps=1[v]"}, Case{std::nullopt, "hstack=inputs=2,fps=30[v]"}}) {
    r.video.fps = c.fps;
    EXPECT_THAT(graph_of(r), HasSubstr(c.want));
  }
  r.video.fps = kInf;
  try {
    build_ffmpeg_args(r, "libx264");
    ADD_FAILURE() << "no error";
  } catch (const BuildError& e) {
    EXPECT_STREQ(e.what(), "fps must be a finite number (got inf)");
  }
}

TEST(BuildArgs, ZoomKeepsTheSpeedChange) {
  auto r = source(false);
  r.video.fps = 30;
  r.options.randomScalingOptions = {true, 2, 1, 1.3, 1, 2};
  struct Case {
    double speed;
    const char* rate;
  };
  // zoompan gives out one frame per input frame (d=1) and times them by its own fps, so the rate
  // must be source rate times speed. Ten seconds at 30 fps are 300 frames; at speed 1.25 they have
  // to last 8 s, and 300 / 8 = 37.5. With 30 left in place the zoom would stretch the clip back to
  // its old length.
  for (const auto& c : {Case{1, "30.000"}, Case{1.25, "37.500"}, Case{0.8, "24.000"}}) {
    r.options.videoSpeedOptions = {c.speed != 1, c.speed, c.speed};
    const std::string graph = graph_of(r);
    EXPECT_THAT(graph, HasSubstr(std::string(":fps=") + c.rate + ",")) << c.speed;
    // zoompan numbers frames: a variable-rate source first gets a steady rate, the same one.
    EXPECT_THAT(graph, HasSubstr(std::string(",fps=") + c.rate + ",zoompan=")) << c.speed;
  }
}

// The probe's two rates tell a steady source from a variable one; only the latter, or one the
// probe said nothing about, needs the fps filter before zoompan. A stack is steady already.
TEST(BuildArgs, OnlyAVariableRateIsMadeSteadyForTheZoom) {
  struct Case {
    const char* name;
    std::optional<std::string> avg, r;
    bool stacked;
    bool steadied;
  };
  // Steady means that both rates are known and equal. 210/11 is about 19.09 against 30, so frames
  // come at uneven distances. The stacked case has the same uneven source but needs no second
  // filter, because the stack already ends in one.
  const Case cases[] = {
      {"steady", "30/1", "30/1", false, false},
      {"variable", "210/11", "30/1", false, true},
      {"rates unknown", std::nullopt, std::nullopt, false, true},
      {"one rate unknown", "30/1", std::nullopt, false, true},
      {"variable, stacked", "210/11", "30/1", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = source(false);
    r.video.fps = 19;
    r.video.streams[0].avg_frame_rate = c.avg;
    r.video.streams[0].r_frame_rate = c.r;
    r.options.randomScalingOptions = {true, 2, 1, 1.3, 1, 2};
    if (c.stacked)
      r.options.videoConcatOptions = {.enableConcat = true, .concatVideoPath = "/in/b.mp4"};
    const std::string graph = graph_of(r);
    // The three decimals set this filter apart from the stack's own, which writes the rate in
    // short form, so the search cannot hit the wrong one.
    EXPECT_EQ(graph.find(",fps=19.000,zoompan=") != std::string::npos, c.steadied) << graph;
  }
}

TEST(BuildArgs, ConcatNeedsSwitchAndPath) {
  auto r = source();
  // A switch without a path is treated as off instead of as an error. The second half tries the
  // reverse, a path without the switch, which must not add an input either.
  r.options.videoConcatOptions = {.enableConcat = true};
  EXPECT_THAT(graph_of(r), Not(HasSubstr("stack")));
  r.options.videoConcatOptions = {.enableConcat = false, .concatVideoPath = "/in/b.mp4"};
  EXPECT_EQ(inputs_of(build_ffmpeg_args(r, "libx264").args).size(), 1u);
}

TEST(BuildArgs, ExtraInputsAreNumberedConcatMusicWatermark) {
  TempDir dir;
  const std::string music = (dir.path() / "m.wav").string();
  // An empty file is enough: the builder takes the path of an existing file and leaves reading the
  // sound to FFmpeg.
  write_file(music, "");
  auto r = source();
  r.options.videoConcatOptions = {.enableConcat = true, .concatVideoPath = "/in/b.mp4"};
  r.options.audioOptions = {.addBackgroundMusic = true,
                            .musicFile = music,
                            .backgroundMusicVolumeMin = 20,
                            .backgroundMusicVolumeMax = 40};
  r.options.watermarkOptions = {.mediaWatermark = true,
                                .watermarkFile = "/in/mark.png",
                                .watermarkSize = 10,
                                .watermarkOpacity = 1};
  const auto args = build_ffmpeg_args(r, "libx264").args;
  EXPECT_EQ(inputs_of(args), (std::vector<std::string>{"file:/in/source clip.mp4", "file:/in/b.mp4",
                                                       "file:" + music, "file:/in/mark.png"}));
  const std::string graph = arg_after(args, "-filter_complex");
  // The labels follow the input order: source 0, second video 1, music 2, watermark 3. The
  // source's volume is not adjusted, so its sound goes through acopy, which changes nothing but
  // gives amix the [a0] label it expects.
  EXPECT_THAT(graph, HasSubstr(";[0:a]acopy[a0];[2:a]volume="));
  EXPECT_THAT(graph,
              HasSubstr(";[3:v]scale=iw*0.1:-1,format=rgba,colorchannelmixer=aa=1[watermark];"));
  // Cuts out the piece from "[2:a]" up to "[a1]" so that the drawn volume can be checked alone: 20
  // to 40 percent must appear as 0.2 to 0.4.
  const auto music_part = graph.find("[2:a]");
  EXPECT_TRUE(matches_drawn(graph.substr(music_part, graph.find("[a1]") - music_part),
                            "[2:a]volume={0.2..0.4}"));
}

TEST(BuildArgs, CustomMetadataExample) {
  auto r = source();
  r.options.metadataOptions.metadataMode = "custom";
  // The object is written b before a, yet a comes out first, because nlohmann::json keeps object
  // members sorted by key. The empty value of c and the number 5 of d are left out. The separate
  // fields follow after the object's in their own order, again without the empty one.
  r.options.metadataOptions.customMetadata =
      nlohmann::json{{"b", "2"}, {"a", "1"}, {"c", ""}, {"d", 5}};
  r.options.metadataOptions.customFields = {{"x", ""}, {"y", "z"}};
  const auto args = build_ffmpeg_args(r, "libx264").args;
  const auto at = std::find(args.begin(), args.end(), "-map_metadata");
  ASSERT_NE(at, args.end());
  EXPECT_EQ(std::vector<std::string>(at, args.end()),
            (std::vector<std::string>{"-map_metadata", "-1", "-metadata", "a=1", "-metadata", "b=2",
                                      "-metadata", "y=z", "-movflags", "+use_metadata_tags",
                                      "-pix_fmt", "yuv420p", "file:/out/result.mp4"}));
}

TEST(BuildArgs, MetadataModes) {
  using json = nlohmann::json;
  struct Case {
    const char* name;
    std::string mode;
    std::optional<json> custom;
    std::optional<std::vector<CustomField>> fields;
    std::vector<std::string> want;  // between "-t" D and the pixel format
  };
  // Modes match by exact text, and an unknown one behaves like "preserve". Members of the custom
  // object that are not strings are skipped, and a custom value that is no object adds nothing
  // while the field list still counts. An empty key is kept when it comes from the object but
  // dropped when it comes from the field list. A repeated field is passed twice, in order.
  const Case cases[] = {
      {"remove", "remove", json{{"a", "1"}}, std::nullopt, {"-map_metadata", "-1"}},
      {"preserve", "preserve", json{{"a", "1"}}, std::nullopt, {}},
      {"case matters", "Remove", std::nullopt, std::nullopt, {}},
      {"empty mode", "", std::nullopt, std::nullopt, {}},
      {"custom, no members", "custom", std::nullopt, std::nullopt, {"-map_metadata", "-1"}},
      {"custom, not an object",
       "custom",
       json::array({"a=1"}),
       std::vector<CustomField>{{"k", "v"}},
       {"-map_metadata", "-1", "-metadata", "k=v", "-movflags", "+use_metadata_tags"}},
      {"custom, keys as they are",
       "custom",
       json{{"", "empty key"},
            {"B", "upper"},
            {"a", json::array()},
            {"n", nullptr},
            {"t", true},
            {"o", json::object()},
            {"é", "é"}},
       std::vector<CustomField>{{"", "v"}, {"a", "1"}, {"a", "2"}},
       {"-map_metadata", "-1", "-metadata", "=empty key", "-metadata", "B=upper", "-metadata",
        "é=é", "-metadata", "a=1", "-metadata", "a=2", "-movflags", "+use_metadata_tags"}},
      // MP4 has atoms of its own for these; anything else must go in as metadata keys, or the
      // muxer drops it.
      {"custom, standard keys only",
       "custom",
       json{{"title", "T"}, {"comment", "C"}},
       std::vector<CustomField>{{"artist", "A"}},
       {"-map_metadata", "-1", "-metadata", "comment=C", "-metadata", "title=T", "-metadata",
        "artist=A"}},
      {"custom, a key of the user's own",
       "custom",
       json{{"title", "T"}},
       std::vector<CustomField>{{"my_field", "mine"}},
       {"-map_metadata", "-1", "-metadata", "title=T", "-metadata", "my_field=mine", "-movflags",
        "+use_metadata_tags"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = source();
    r.options.metadataOptions = {c.mode, c.custom, c.fields};
    const auto args = build_ffmpeg_args(r, "libx264").args;
    const auto t = std::find(args.begin(), args.end(), "-t");
    // Stops the test before the slice below if "-t" is missing or too close to the end. The slice
    // leaves out "-t" with its value in front, and the pixel format pair and the output at the
    // back.
    ASSERT_LT(t + 2, args.end());
    EXPECT_EQ(std::vector<std::string>(t + 2, args.end() - 3), c.want);
  }
}

// ---- Encoders ------------------------------------------------------------------------------

TEST(EncoderArgs, Table) {
  using V = std::vector<std::string>;
  struct Case {
    std::string encoder;
    std::optional<double> bit_rate;
    V want;
  };
  auto vt = [](const char* n) {
    return V{"-c:v", "h264_videotoolbox", "-b:v", n, "-pix_fmt", "nv12"};
  };
  const double nan = std::nan("");
  // A usable bit rate is rounded and held between 2,000,000 and 20,000,000: 1,500,000 goes up to
  // the lower limit, and 2,500,000.5 rounds to 2,500,001. A rate that is missing, zero, negative,
  // NaN or infinite gives 8,000,000 instead of a limit. Names match exactly, so upper case or a
  // trailing space yields no options, the same as for libx264.
  const Case cases[] = {
      {"h264_videotoolbox", std::nullopt, vt("8000000")},
      {"h264_videotoolbox", 1'500'000, vt("2000000")},
      {"h264_videotoolbox", 25'000'000, vt("20000000")},
      {"h264_videotoolbox", 2'500'000.5, vt("2500001")},
      {"h264_videotoolbox", 2'500'000.4, vt("2500000")},
      {"h264_videotoolbox", 5'000'000, vt("5000000")},
      {"h264_videotoolbox", 0, vt("8000000")},
      {"h264_videotoolbox", -3'000'000, vt("8000000")},
      {"h264_videotoolbox", nan, vt("8000000")},
      {"h264_videotoolbox", kInf, vt("8000000")},
      {"h264_nvenc",
       5'000'000,
       {"-c:v", "h264_nvenc", "-preset", "p4", "-rc", "vbr", "-cq", "23", "-b:v", "0", "-pix_fmt",
        "nv12"}},
      {"h264_qsv", std::nullopt, {"-c:v", "h264_qsv", "-global_quality", "23", "-pix_fmt", "nv12"}},
      {"h264_amf",
       std::nullopt,
       {"-c:v", "h264_amf", "-quality", "balanced", "-rc", "cqp", "-qp_i", "23", "-qp_p", "23",
        "-qp_b", "23", "-pix_fmt", "nv12"}},
      {"libx264", 5'000'000, {}},
      {"H264_NVENC", std::nullopt, {}},
      {"h264_videotoolbox ", std::nullopt, {}},
      {"", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoder + " " + (c.bit_rate ? numfmt::short_form(*c.bit_rate) : "none"));
    EXPECT_EQ(encoder_args(c.encoder, c.bit_rate), c.want);
  }
}

TEST(BuildArgs, EncoderArgumentsComeLastBeforeTheOutput) {
  auto r = source();
  r.video.format.bit_rate = 1e9;
  r.options.metadataOptions.metadataMode = "remove";
  const auto args = build_ffmpeg_args(r, "h264_videotoolbox").args;
  // Counts nine arguments back from the end to pin their order: metadata, then encoder options,
  // then the output path. FFmpeg applies output options to the file named after them, so an option
  // placed behind the path would not reach it.
  EXPECT_EQ(std::vector<std::string>(args.end() - 9, args.end()),
            (std::vector<std::string>{"-map_metadata", "-1", "-c:v", "h264_videotoolbox", "-b:v",
                                      "20000000", "-pix_fmt", "nv12", "file:/out/result.mp4"}));
}

// ---- Source and failures -------------------------------------------------------------------

TEST(BuildArgs, SourceStreamFailures) {
  struct Case {
    std::vector<Stream> streams;
    const char* error;
  };
  // The first stream of type "video" decides. When it lacks a size the build fails, even though a
  // complete video stream follows it in the same list. The type is compared by exact case, and a
  // size on an audio stream does not make it a picture.
  const Case cases[] = {
      {{}, "No video stream found"},
      {{{"audio", 1920, 1080}}, "No video stream found"},
      {{{"Video", 1920, 1080}}, "No video stream found"},
      {{{"audio", std::nullopt, std::nullopt},
        {"video", std::nullopt, 1080},
        {"video", 1920, 1080}},
       "No width"},
      {{{"video", 1920, std::nullopt}, {"video", 1920, 1080}}, "No height"},
  };
  for (const auto& c : cases) {
    auto r = source();
    r.video.streams = c.streams;
    try {
      build_ffmpeg_args(r, "libx264");
      ADD_FAILURE() << "no error, expected " << c.error;
    } catch (const BuildError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(BuildArgs, NonFiniteRangesFailNamingTheOption) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing; kInf can be
    // used inside them as it is a constexpr at namespace scope.
    void (*set)(FFmpegOptions&);
    const char* error;
  };
  // One bad end is enough to fail, and the message names both options with both values so that the
  // user can find the wrong one. Infinities print as "inf" or "-inf", and a missing number as
  // "NaN".
  const Case cases[] = {
      {"speed",
       [](FFmpegOptions& o) {
         o.videoSpeedOptions = {true, -kInf, 1.2};
       },
       "speedMin and speedMax must be finite numbers (got -inf and 1.2)"},
      {"fade in",
       [](FFmpegOptions& o) {
         o.videoEffectsOptions = {true, 0, std::nan(""), 0, 1};
       },
       "fadeInDurationMin and fadeInDurationMax must be finite numbers (got 0 and NaN)"},
      {"fade out",
       [](FFmpegOptions& o) {
         o.videoEffectsOptions = {true, 0, 1, kInf, 1};
       },
       "fadeOutDurationMin and fadeOutDurationMax must be finite numbers (got inf and 1)"},
      {"scale", [](FFmpegOptions& o) { o.randomScalingOptions = {true, 3, 1, kInf, 1, 2}; },
       "scaleMin and scaleMax must be finite numbers (got 1 and inf)"},
      {"segment duration",
       [](FFmpegOptions& o) { o.randomScalingOptions = {true, 3, 1, 1.2, 1, kInf}; },
       "segmentDurationMin and segmentDurationMax must be finite numbers (got 1 and inf)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = source();
    c.set(r.options);
    try {
      build_ffmpeg_args(r, "libx264");
      ADD_FAILURE() << "no error";
    } catch (const BuildError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  // The same values do nothing while their switch is off.
  auto r = source();
  // Ranges are checked where they are used, so leftover values behind a switch that is off must
  // not block a build.
  r.options.videoSpeedOptions = {false, kInf, kInf};
  r.options.videoEffectsOptions = {false, kInf, kInf, kInf, kInf};
  EXPECT_NO_THROW(build_ffmpeg_args(r, "libx264"));
}

TEST(BuildArgs, NonFiniteOutputDurationFails) {
  auto r = source();
  r.video.format.duration = kInf;
  EXPECT_THROW(build_ffmpeg_args(r, "libx264"), BuildError);
  r = source();
  // Both ends are finite, so the range check lets them pass. The draw is rounded to two decimals
  // and becomes 0, and 12.5 / 0 is infinite in floating point. The check on the output duration is
  // what catches it.
  r.options.videoSpeedOptions = {true, 0.001, 0.004};  // rounds to speed 0
  try {
    build_ffmpeg_args(r, "libx264");
    ADD_FAILURE() << "no error";
  } catch (const BuildError& e) {
    EXPECT_STREQ(e.what(),
                 "The output duration is not a finite number (source duration 12.5 s, speed 0)");
  }
}

// ---- Speed ---------------------------------------------------------------------------------

TEST(BuildArgs, FixedSpeed) {
  auto r = source();
  r.options.videoSpeedOptions = {true, 1.2, 1.2};
  const BuiltArgs built = build_ffmpeg_args(r, "libx264");
  const std::string graph = arg_after(built.args, "-filter_complex");
  // Changed sound has to pass through the graph, so it leaves as [aout] and replaces the direct
  // "0:a" map. The picture's factor is the inverse of the speed: 1 / 1.2 = 0.8333333333333334.
  EXPECT_TRUE(matches_drawn(graph, "[0:a]atempo=1.2[aout];[0:v]setpts=0.8333333333333334*PTS," +
                                       kAlwaysPattern + "[vout]"));
  EXPECT_EQ(arg_after(built.args, "-map"), "[vout]");
  EXPECT_THAT(built.args, ::testing::Contains("[aout]"));
  EXPECT_EQ(built.duration, 12.5 / 1.2);
  EXPECT_EQ(arg_after(built.args, "-t"), "10.417");
}

TEST(BuildArgs, SpeedThatRoundsToOneChangesNothing) {
  auto r = source();
  // Any draw from this range rounds to 1.00 at two decimals. The build must then look exactly like
  // one without a speed change, with the source's sound mapped directly.
  r.options.videoSpeedOptions = {true, 0.996, 1.0049};
  for (int i = 0; i < 50; ++i) {
    const BuiltArgs built = build_ffmpeg_args(r, "libx264");
    const std::string graph = arg_after(built.args, "-filter_complex");
    EXPECT_THAT(graph, Not(HasSubstr("setpts")));
    EXPECT_THAT(graph, Not(HasSubstr("atempo")));
    EXPECT_THAT(built.args, ::testing::Contains("0:a"));
    EXPECT_EQ(built.duration, 12.5);
  }
}

TEST(BuildArgs, DrawnSpeedHasTwoDecimalsAndReversedRangeIsSwapped) {
  auto r = source();
  // The larger end is given first on purpose: the builder swaps the ends and draws between 0.7 and
  // 1.3.
  r.options.videoSpeedOptions = {true, 1.3, 0.7};
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const BuiltArgs built = build_ffmpeg_args(r, "libx264");
    const std::string graph = arg_after(built.args, "-filter_complex");
    std::vector<double> v;
    // A draw that rounds to 1.00 writes no speed filters, so the pattern below could not match;
    // such a round checks the duration and moves on.
    if (graph.find("setpts") == std::string::npos) {  // drew 1.00
      EXPECT_EQ(built.duration, 12.5);
      continue;
    }
    ASSERT_TRUE(matches_drawn(
        graph,
        "[0:a]atempo={0.7..1.3}[aout];[0:v]setpts={0.7..1.43}*PTS," + kAlwaysPattern + "[vout]",
        &v));
    // The drawn values are collected in the order of the pattern: first atempo, then setpts. The
    // setpts range reaches 1.43 because 1 / 0.7 is about 1.4286.
    const double speed = v[0];
    EXPECT_EQ(std::round(speed * 100) / 100, speed);
    // Exact equality is meant: the numbers in the graph are written with enough digits to read
    // back as the same double, so nothing is lost between the draw and the text.
    EXPECT_EQ(v[1], 1 / speed);
    EXPECT_EQ(built.duration, 12.5 / speed);
    seen.insert(numfmt::short_form(speed));
  }
  // 200 even draws from 61 values would show about 59 of them, so a bound of 20 leaves wide room
  // for chance while still catching a draw that hardly varies.
  EXPECT_GT(seen.size(), 20u);  // 61 possible speeds
}

// ---- Audio ---------------------------------------------------------------------------------

TEST(BuildArgs, AudioPartsWithMusic) {
  TempDir dir;
  const std::string music = (dir.path() / "m.ogg").string();
  write_file(music, "");
  struct Case {
    bool adjust_volume;
    double speed;
    std::string source_part;
  };
  const Case cases[] = {
      {true, 1.5, "[0:a]volume={0.8..1},atempo=1.5[a0]"},
      {true, 1, "[0:a]volume={0.8..1}[a0]"},
      {false, 1.5, "[0:a]atempo=1.5[a0]"},
      {false, 1, "[0:a]acopy[a0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source_part);
    auto r = source();
    // The initialiser is positional: music on, file, adjust volume, the source's volume range, the
    // music's volume range. The source range runs from 100 down to 80 and must come out as 0.8 to
    // 1.
    r.options.audioOptions = {true, music, c.adjust_volume, 100, 80, 20, 40};  // reversed volume
    r.options.videoSpeedOptions = {c.speed != 1, c.speed, c.speed};
    const auto args = build_ffmpeg_args(r, "libx264").args;
    const std::string graph = arg_after(args, "-filter_complex");
    // The audio parts come first in the graph, so everything before ";[0:v]" is sound. amix ends
    // with its shortest input, and as the music is looped without end, that is the source's sound.
    const std::string audio = graph.substr(0, graph.find(";[0:v]"));
    EXPECT_TRUE(matches_drawn(audio, c.source_part +
                                         ";[1:a]volume={0.2..0.4}[a1];"
                                         "[a0][a1]amix=inputs=2:duration=shortest[aout]"));
    // Counted from the end: the output path, the pixel format pair and "-t" with its value take
    // five places, which puts the two maps in the four before them.
    EXPECT_EQ(std::vector<std::string>(args.end() - 9, args.end() - 5),
              (std::vector<std::string>{"-map", "[vout]", "-map", "[aout]"}));
  }
}

// A volume above 100 % can lift the sound past full scale: a limiter keeps it just below.
TEST(BuildArgs, LouderThanTheSourceIsLimited) {
  TempDir dir;
  const std::string music = (dir.path() / "m.wav").string();
  write_file(music, "");
  // The limit of 0.891 is about 1 dB below full scale. The limiter is the last step before [aout],
  // so it works on the finished mix or, without a source sound, on the music alone.
  const std::string limiter = ",alimiter=limit=0.891:level=0:latency=1[aout]";
  struct Case {
    const char* name;
    bool with_audio;
    AudioOptions audio;
    bool limited;
  };
  // What counts is a volume that is in use and may exceed 100 percent. The last case has a source
  // range of 150 to 200 but adjusting is off, so the range means nothing. Two sounds at exactly
  // 100 need no limiter, as amix scales its inputs down by default.
  const Case cases[] = {
      {"source up to 200 %", true, {true, music, true, 150, 200, 20, 40}, true},
      {"music above 100 %", true, {true, music, false, 0, 0, 120, 120}, true},
      {"music alone above 100 %", false, {true, music, false, 0, 0, 150, 150}, true},
      {"both at 100 %", true, {true, music, true, 100, 100, 100, 100}, false},
      {"the defaults", true, {true, music, true, 80, 100, 20, 40}, false},
      {"volume not adjusted", true, {true, music, false, 150, 200, 20, 40}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = source(c.with_audio);
    r.options.audioOptions = c.audio;
    const std::string graph = graph_of(r);
    EXPECT_EQ(graph.find(limiter) != std::string::npos, c.limited) << graph;
    // Searching for the bare filter name as well catches a limiter written with other settings,
    // which the full text above would miss.
    EXPECT_EQ(graph.find("alimiter") != std::string::npos, c.limited) << graph;
  }
}

TEST(BuildArgs, SilentSourceWithMusicUsesTheMusicAlone) {
  TempDir dir;
  const std::string music = (dir.path() / "m.flac").string();
  write_file(music, "");
  auto r = source(false);
  // Without a source sound there is nothing to mix: the music goes straight to [aout], and the
  // source's volume range of 80 to 100 has no effect. The speed of 2 changes the picture alone;
  // the music keeps its own tempo.
  r.options.audioOptions = {true, music, true, 80, 100, 25, 25};
  r.options.videoSpeedOptions = {true, 2, 2};
  const auto args = build_ffmpeg_args(r, "libx264").args;
  EXPECT_TRUE(
      matches_drawn(arg_after(args, "-filter_complex"),
                    "[1:a]volume=0.25[aout];[0:v]setpts=0.5*PTS," + kAlwaysPattern + "[vout]"));
  EXPECT_EQ(std::vector<std::string>(args.end() - 9, args.end() - 5),
            (std::vector<std::string>{"-map", "[vout]", "-map", "[aout]"}));
}

TEST(BuildArgs, NoMusicNoVolume) {
  auto r = source();
  // The volume range belongs to the mix with music. With music off it is ignored, so the source's
  // sound stays a direct map and the graph has no audio part at all.
  r.options.audioOptions = {.addBackgroundMusic = false,
                            .musicFile = "/in/m.mp3",
                            .adjustVolume = true,
                            .volumeLevelMin = 50,
                            .volumeLevelMax = 60};
  EXPECT_TRUE(matches_drawn(graph_of(r), "[0:v]" + kAlwaysPattern + "[vout]"));
  // Speed changed on a silent source: no audio part and no audio map.
  r = source(false);
  r.options.videoSpeedOptions = {true, 1.5, 1.5};
  const auto args = build_ffmpeg_args(r, "libx264").args;
  EXPECT_THAT(arg_after(args, "-filter_complex"), Not(HasSubstr("atempo")));
  EXPECT_THAT(args, Not(::testing::Contains("[aout]")));
}

// ---- Music file or folder -----------------------------------------------------------------

TEST(SelectMusicFile, FolderPicksOnlyAudioFiles) {
  TempDir dir;
  // The folder mixes two usable files with many near misses. The extension is compared without
  // regard to case and must be the last one, so "cover.mp3.jpg" is out. std::filesystem sees
  // ".mp3" as a name without an extension. A link counts by what it points to: the one to a real
  // file is taken, the dangling one is not.
  const fs::path d = dir.path() / "music";
  fs::create_directories(d / "sub.flac");  // a folder, not a file
  write_file(d / "a.txt", "");
  write_file(d / "x.Wav", "");
  write_file(d / ".mp3", "");  // hidden name, no extension
  write_file(d / "noext", "");
  write_file(d / "cover.mp3.jpg", "");
  write_file(d / "\xff\xfe.mp3", "");  // not valid UTF-8
  write_file(dir.path() / "elsewhere.ogg", "");
  fs::create_symlink(dir.path() / "elsewhere.ogg", d / "link.OGG");
  fs::create_symlink(dir.path() / "missing.mp3", d / "dangling.mp3");
  // Collects the results of many draws, so the set shows both that each candidate can be picked
  // and that nothing else is. With two candidates, missing one in 200 even draws is practically
  // impossible. The trailing slash must not show up doubled in the returned path.
  std::set<std::string> picked;
  for (int i = 0; i < 200; ++i) picked.insert(select_music_file(d.string() + "/"));
  EXPECT_EQ(picked, (std::set<std::string>{(d / "x.Wav").string(), (d / "link.OGG").string()}));
}

TEST(SelectMusicFile, OnlyCandidateIsAlwaysPicked) {
  TempDir dir;
  write_file(dir.path() / "a.txt", "");
  write_file(dir.path() / "b.MP3", "");
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(select_music_file(dir.str()), (dir.path() / "b.MP3").string());
}

TEST(SelectMusicFile, AllSixExtensions) {
  TempDir dir;
  std::set<std::string> want;
  for (const char* name : {"1.mp3", "2.WAV", "3.Ogg", "4.m4a", "5.AAC", "6.flac"}) {
    write_file(dir.path() / name, "");
    want.insert((dir.path() / name).string());
  }
  std::set<std::string> picked;
  // Stops as soon as all six have been seen. The limit of 400 keeps a missing extension from
  // looping forever, and with even draws the chance of missing one by luck is about 1 in 10^31.
  for (int i = 0; i < 400 && picked.size() < want.size(); ++i)
    picked.insert(select_music_file(dir.str()));
  EXPECT_EQ(picked, want);
}

TEST(SelectMusicFile, FileOfAnyTypeIsUsedAsItIs) {
  TempDir dir;
  write_file(dir.path() / "notes.txt", "");
  EXPECT_EQ(select_music_file((dir.path() / "notes.txt").string()),
            (dir.path() / "notes.txt").string());
  // A path that exists and is no folder is returned as it is, whatever its extension; even a
  // device counts. The extension filter applies when choosing from a folder.
  EXPECT_EQ(select_music_file("/dev/null"), "/dev/null");
}

TEST(SelectMusicFile, Failures) {
  TempDir dir;
  fs::create_directories(dir.path() / "empty");
  write_file(dir.path() / "empty" / "readme.txt", "");
  struct Case {
    std::string path, error;
  };
  // The messages repeat the path as it was given. select_music_file reports by throwing; it is
  // build_ffmpeg_args that turns the error into a warning and goes on without music.
  const Case cases[] = {
      {dir.str() + "/none", "Music directory does not exist: " + dir.str() + "/none"},
      {dir.str() + "/empty", "No audio files found in directory: " + dir.str() + "/empty"},
  };
  for (const auto& c : cases) {
    try {
      select_music_file(c.path);
      ADD_FAILURE() << "no error for " << c.path;
    } catch (const BuildError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

// The error of select_music_file(path) as seen by an unprivileged user ("" when none): root
// may open every folder, so as root the call runs in a child that drops to "nobody".
std::string music_error_unprivileged(const std::string& path) {
  auto attempt = [&]() -> std::string {
    try {
      select_music_file(path);
      return "";
    } catch (const BuildError& e) {
      return e.what();
    }
  };
  // An ordinary user is already stopped by the folder's permissions, so the call can run right
  // here without a child.
  if (::geteuid() != 0) return attempt();
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The group has to go first: once the user id is dropped, the process may no longer change its
    // group. Setting the real, effective and saved ids together leaves no way back to root.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(2);
    const std::string error = attempt();
    // _exit skips the exit handlers and buffered output that the child copied from the test
    // process, which would otherwise run or print twice. A short write gives status 3, so a
    // cut-off message cannot pass as the real one.
    _exit(::write(fds[1], error.data(), error.size()) == static_cast<ssize_t>(error.size()) ? 0
                                                                                            : 3);
  }
  ::close(fds[1]);
  std::string out;
  char buf[256];
  // Reads until end of file, which arrives because the parent has closed its own copy of the write
  // end; with that still open the loop would wait forever. Draining the pipe before waitpid also
  // means the child cannot get stuck on a full pipe.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return out;
}

TEST(SelectMusicFile, UnreadableFolder) {
  TempDir dir;
  // The other user needs the execute bit on the outer folder to reach "locked" at all. Without it
  // the failure would come from the wrong folder.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec);
  const fs::path d = dir.path() / "locked";
  fs::create_directories(d);
  write_file(d / "a.mp3", "");
  // Read permission is taken from everyone, the owner included, so the listing fails both for
  // "nobody" and for an ordinary user running the tests. The execute bits stay, so the folder can
  // still be entered and examined.
  fs::permissions(d, fs::perms::owner_write | fs::perms::owner_exec | fs::perms::others_exec);
  EXPECT_EQ(music_error_unprivileged(d.string()),
            "Failed to read music directory: Permission denied (os error 13)");
  // Gives the owner access again before dir goes out of scope: a folder that cannot be listed
  // cannot be emptied by an ordinary user.
  fs::permissions(d, fs::perms::owner_all);
}

TEST(BuildArgs, MusicThatCannotBeUsedIsLoggedAndLeftOut) {
  namespace lc = kestrune::testing::log_child;
  {
    const auto r = lc::run(kChildVar, "missing_music");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "file:/in/source clip.mp4\nfile:/in/mark.png\n");  // the watermark is input 1
    EXPECT_THAT(r.warnings,
                ElementsAreArray({"Failed to select music file: Music directory does not exist: "
                                  "/no/such/music"}));
  }
  {
    TempDir dir;
    write_file(dir.path() / "a.txt", "");
    // Set before the child is started, since it inherits the environment at that moment and reads
    // the music path from it.
    kestrune::testing::ScopedEnv env("KESTRUNE_ARGS_MUSIC", dir.str().c_str());
    const auto r = lc::run(kChildVar, "empty_folder");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(
        r.out,
        "file:/in/source clip.mp4\nfile:/in/b.mp4\nfile:/in/mark.png\n");  // watermark is input 2
    EXPECT_EQ(r.warnings,
              (std::vector<std::string>{
                  "Failed to select music file: No audio files found in directory: " + dir.str()}));
  }
  {
    TempDir dir;
    write_file(dir.path() / "m.mp3", "");
    kestrune::testing::ScopedEnv env("KESTRUNE_ARGS_MUSIC", (dir.path() / "m.mp3").c_str());
    const auto r = lc::run(kChildVar, "music_file");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "file:/in/source clip.mp4\nfile:" + (dir.path() / "m.mp3").string() + "\n");
    // The positive case of the same path: a file that can be used becomes input 1 and leaves no
    // warning behind.
    EXPECT_THAT(r.warnings, ::testing::IsEmpty());
  }
}

// Tracks the output cannot carry are named in the log, not dropped without a word.
TEST(BuildArgs, LeftOutTracksAreLogged) {
  namespace lc = kestrune::testing::log_child;
  {
    const auto r = lc::run(kChildVar, "extra_tracks_sped_up");
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.warnings,
                ElementsAreArray({"Only the first of the source's 2 audio tracks is kept: the "
                                  "sound is sped up or slowed down",
                                  "The source's 2 subtitle stream(s) are not carried into the "
                                  "output"}));
  }
  {
    // Unchanged sound maps every audio track ("0:a"): nothing is left out.
    const auto r = lc::run(kChildVar, "extra_tracks_as_they_are");
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.warnings, ::testing::IsEmpty());
  }
}

TEST(BuildArgs, MusicFailureKeepsTheSourceSound) {
  auto r = source();
  r.options.audioOptions = {.addBackgroundMusic = true, .musicFile = "/no/such/music"};
  const auto args = build_ffmpeg_args(r, "libx264").args;
  EXPECT_THAT(arg_after(args, "-filter_complex"), Not(HasSubstr("amix")));
  // Failed music falls back to the plain path: all of the source's audio is mapped directly, as if
  // no music had been asked for.
  EXPECT_THAT(args, ::testing::Contains("0:a"));
}

// ---- Video chain -----------------------------------------------------------------------------

TEST(BuildArgs, Fades) {
  struct Case {
    double duration;
    VideoEffectsOptions fx;
    std::string fades;  // the chain before eq
  };
  // A fade is capped at a quarter of the duration: 3 s on an 8 s clip becomes 2, and 9 s on a 12 s
  // clip becomes 3. A fade out starts at duration minus length, so 10 - 1.5 = 8.5. Lengths of zero
  // or below add no filter, and a reversed range such as 2 to 1 is swapped.
  const Case cases[] = {
      {8, {true, 3, 3, 0, 0}, "fade=in:st=0:d=2,"},
      {10, {true, 0, 0, 1.5, 1.5}, "fade=out:st=8.5:d=1.5,"},
      {10, {true, 0, 0, 0, 0}, ""},
      {10, {true, -2, -1, -1, -2}, ""},
      {100, {true, 2, 1, 3, 3}, "fade=in:st=0:d={1..2},fade=out:st=97:d=3,"},
      {12, {true, 9, 9, 9, 9}, "fade=in:st=0:d=3,fade=out:st=9:d=3,"},
      {10, {false, 1, 1, 1, 1}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fades);
    auto r = source(false);
    r.video.format.duration = c.duration;
    r.options.videoEffectsOptions = c.fx;
    EXPECT_TRUE(matches_drawn(graph_of(r), "[0:v]" + c.fades + kAlwaysPattern + "[vout]"));
  }
}

// FFmpeg reads "-…" as an option and "name:…" as a protocol: every path it is given is a
// local file, absolute (relative ones are in the current folder) and marked "file:".
TEST(BuildArgs, EveryPathIsALocalFile) {
  const std::string here = std::filesystem::current_path().string();
  // Describes one place where a path enters the request and where it shows up in the arguments, so
  // that the same cases run against all four. The name in "what" must match the word used in the
  // builder's error text.
  struct Role {
    std::string what;
    std::function<void(PrepareFFmpegRequest&, const std::string&)> set;
    std::function<std::string(const std::vector<std::string>&)> given;  // what FFmpeg gets
  };
  const std::vector<Role> roles = {
      {"source", [](auto& r, auto& p) { r.video.path = p; },
       [](auto& a) { return inputs_of(a).at(0); }},
      {"output", [](auto& r, auto& p) { r.outputPath = p; }, [](auto& a) { return a.back(); }},
      {"second video",
       [](auto& r, auto& p) {
         r.options.videoConcatOptions = {.enableConcat = true, .concatVideoPath = p};
       },
       [](auto& a) { return inputs_of(a).at(1); }},
      {"watermark",
       [](auto& r, auto& p) {
         r.options.watermarkOptions = {.mediaWatermark = true, .watermarkFile = p};
       },
       [](auto& a) { return inputs_of(a).at(1); }},
  };
  struct Case {
    std::string path, want;  // want: the argument, or the error after "The <what> path "
    bool refused;
  };
  // A colon behind a leading slash is part of the file name, so "/in/a:b …" passes. Without the
  // slash, text before a colon reads as a protocol and is refused, "file:" included: the caller
  // gives a bare path and the builder adds the mark. "-version" becomes an absolute path, so
  // FFmpeg cannot take it for an option.
  const Case cases[] = {
      {"/in/a b.mp4", "file:/in/a b.mp4", false},
      {"/in/a:b 50%d it's \"q\".mp4", "file:/in/a:b 50%d it's \"q\".mp4", false},
      {"-version", "file:" + here + "/-version", false},
      {"sub/x.mp4", "file:" + here + "/sub/x.mp4", false},
      {"concat:a|b", "is not a local file path: \"concat:a|b\"", true},
      {"http://127.0.0.1:1/x", "is not a local file path: \"http://127.0.0.1:1/x\"", true},
      {"pipe:1", "is not a local file path: \"pipe:1\"", true},
      {"file:x.mp4", "is not a local file path: \"file:x.mp4\"", true},
      {"", "is empty", true},
  };
  for (const auto& role : roles)
    for (const auto& c : cases) {
      SCOPED_TRACE(role.what + ": " + c.path);
      auto r = source();
      role.set(r, c.path);
      // Both ways out are checked against the case: a build that should have been refused fails at
      // EXPECT_FALSE, and an unexpected error fails at EXPECT_TRUE. Neither can slip through
      // unnoticed.
      try {
        const BuiltArgs built = build_ffmpeg_args(r, "libx264");
        EXPECT_FALSE(c.refused);
        EXPECT_EQ(role.given(built.args), c.want);
      } catch (const BuildError& e) {
        EXPECT_TRUE(c.refused);
        EXPECT_EQ(std::string(e.what()), "The " + role.what + " path " + c.want);
      }
    }

  // The subtitles filter opens its file the same way.
  auto r = source();
  r.options.subtitleOptions = {true, 24, "#FFFFFF"};
  r.video.subtitleInfo = SubtitleInfo{"-x.srt"};
  // The colon after "file" carries a backslash here because a filter separates its own options
  // with colons; unescaped, the path would be cut off after "file".
  EXPECT_THAT(graph_of(r), HasSubstr("subtitles='file\\:" + here + "/-x.srt':"));
  r.video.subtitleInfo = SubtitleInfo{"http://127.0.0.1:1/a.srt"};
  EXPECT_THROW(graph_of(r), BuildError);
}

TEST(BuildArgs, ChainOrder) {
  auto r = source(false);
  r.video.fps = 30;
  r.video.subtitleInfo = SubtitleInfo{"/in/sub.srt"};
  r.options.subtitleOptions = {true, 24, "#FFFFFF"};
  r.options.scrollingTextOptions.enable = true;
  r.options.scrollingTextOptions.text = "";  // an empty text is still drawn
  r.options.videoEffectsOptions = {true, 1, 1, 1, 1};
  r.options.videoSpeedOptions = {true, 2, 2};
  r.options.randomScalingOptions = {true, 2, 1, 1.3, 1, 2};
  // Compares the places where the filters first occur. A missing filter gives npos, which is
  // reported by name before the order is judged.
  const auto expect_order = [](const std::string& graph, std::vector<const char*> filters) {
    std::vector<std::size_t> at;
    for (const char* f : filters) {
      at.push_back(graph.find(f));
      EXPECT_NE(at.back(), std::string::npos) << f << " in " << graph;
    }
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << graph;
  };
  // The zoom crops what was drawn before it: the text comes after it.
  expect_order(graph_of(r),
               {"[0:v]setpts=0.5*PTS,subtitles=", ",fade=in:", ",fade=out:", ",eq=", ",zoompan=",
                ",drawtext=text='':", ",unsharp=", ",hqdn3d=", ",noise="});
  // With the zoom off the text moves ahead of the fades, so it fades together with the picture.
  // With the zoom on it has to wait until after the crop and is not faded.
  r.options.randomScalingOptions.enableRandomScaling = false;
  expect_order(graph_of(r), {"[0:v]setpts=0.5*PTS,subtitles=", ",drawtext=text='':", ",fade=in:",
                             ",fade=out:", ",eq=", ",unsharp=", ",hqdn3d=", ",noise="});
}

TEST(BuildArgs, SubtitlesAndTextNeedTheirInputs) {
  auto r = source(false);
  // A switch without its data leaves the filter out quietly. An absent text differs from the empty
  // one in ChainOrder, which is still drawn.
  r.options.subtitleOptions = {true, 24, "#FFFFFF"};  // no subtitleInfo
  r.options.scrollingTextOptions.enable = true;       // no text
  EXPECT_TRUE(matches_drawn(graph_of(r), "[0:v]" + kAlwaysPattern + "[vout]"));
}

TEST(BuildArgs, ZoomThatPlacesNothingLeavesTheChain) {
  auto r = source(false);
  // Unlike a speed or volume range, a reversed scale range is not swapped. With no segment to
  // place, the zoom and the rate filter in front of it are both left out.
  r.options.randomScalingOptions = {true, 3, 1.5, 1.2, 1, 2};  // reversed scales: no zoom
  EXPECT_TRUE(matches_drawn(graph_of(r), "[0:v]" + kAlwaysPattern + "[vout]"));
}

TEST(BuildArgs, WatermarkPositions) {
  struct Case {
    std::string position;
    std::string overlay;
  };
  // Names match by exact case, and anything unknown, including an empty name, falls back to the
  // bottom right corner. The numbers 50 and 0 in the options below are the custom position in
  // percent, written as 0.5 and 0; the named positions ignore them and use a margin of 10 pixels
  // or the centre.
  const Case cases[] = {
      {"custom", "main_w*0.5-overlay_w*0.5:main_h*0-overlay_h*0"},
      {"center", "(main_w-overlay_w)/2:(main_h-overlay_h)/2"},
      {"top-left", "10:10"},
      {"top-right", "main_w-overlay_w-10:10"},
      {"bottom-left", "10:main_h-overlay_h-10"},
      {"bottom-right", "main_w-overlay_w-10:main_h-overlay_h-10"},
      {"middle", "main_w-overlay_w-10:main_h-overlay_h-10"},
      {"Center", "main_w-overlay_w-10:main_h-overlay_h-10"},
      {"", "main_w-overlay_w-10:main_h-overlay_h-10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.position);
    auto r = source(false);
    r.options.watermarkOptions = {true, "/in/mark.mov", 25, c.position, 50, 0, 0.35};
    const auto args = build_ffmpeg_args(r, "libx264").args;
    EXPECT_TRUE(
        matches_drawn(arg_after(args, "-filter_complex"),
                      "[0:v]" + kAlwaysPattern +
                          "[vout];"
                          "[1:v]scale=iw*0.25:-1,format=rgba,colorchannelmixer=aa=0.35[watermark];"
                          "[vout][watermark]overlay=" +
                          c.overlay + "[final]"));
    // With a watermark the finished picture is [final]. Mapping [vout] would fail, as the overlay
    // has already used that label up.
    EXPECT_EQ(arg_after(args, "-map"), "[final]");
  }
}

TEST(BuildArgs, DrawsDifferEveryCallAndEveryThread) {
  const auto r = source();
  std::set<std::string> graphs;
  // No options are switched on, so the differences come from the filters that are part of every
  // chain and draw their strengths anew for each build.
  for (int i = 0; i < 10; ++i) graphs.insert(graph_of(r));
  EXPECT_EQ(graphs.size(), 10u);
  // Fresh threads get generators of their own, seeded differently.
  std::vector<std::string> first(8);
  std::vector<std::thread> threads;
  // Each thread writes to its own element of first and reads the shared request, which nobody
  // changes, so no lock is needed. All threads are joined before the results are compared.
  for (auto& g : first) threads.emplace_back([&g, &r] { g = graph_of(r); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(first.begin(), first.end()).size(), first.size());
}

// ---- Random values ---------------------------------------------------------------------------

TEST(RandomValues, RealDrawMapsTheClosedGridOntoBothEnds) {
  using random::kUnitSteps;
  using random::real_at;
  struct Case {
    double a, b;
  };
  // The pair of -1e308 and 1e308 matters because its width, 2e308, is more than a double can hold:
  // a plain a + (b - a) * t would run into infinity. The pair with equal ends must give that value
  // at every step.
  for (const auto& c : {Case{0, 1}, Case{-0.05, 0.05}, Case{0.95, 1.05}, Case{1.1, 1.1},
                        Case{-1e308, 1e308}, Case{4, 10}}) {
    SCOPED_TRACE(numfmt::short_form(c.a) + " " + numfmt::short_form(c.b));
    EXPECT_EQ(real_at(c.a, c.b, 0), c.a);
    EXPECT_EQ(real_at(c.a, c.b, kUnitSteps), c.b);
    double prev = c.a;
    // The steps rise, so the values must not fall, and rounding must not push one past the upper
    // end, not even at the step just before the last.
    for (std::uint64_t step : {std::uint64_t{1}, kUnitSteps / 4, kUnitSteps / 2, kUnitSteps - 1}) {
      const double v = real_at(c.a, c.b, step);
      EXPECT_GE(v, prev);
      EXPECT_LE(v, c.b);
      prev = v;
    }
  }
  // The middle step must land exactly halfway, which for 4 and 10 is 7.
  EXPECT_EQ(real_at(0, 1, kUnitSteps / 2), 0.5);
  EXPECT_EQ(real_at(4, 10, kUnitSteps / 2), 7);
}

TEST(RandomValues, DrawsIncludeBothEnds) {
  using random::uniform_int;
  using random::uniform_real;
  EXPECT_EQ(uniform_real(0.3, 0.3), 0.3);
  EXPECT_EQ(uniform_int(7, 7), 7);
  std::set<std::int64_t> ints;
  // Two ranges share one set: -2 to 2, and 5 to 3 given in reverse. Together they must fill -2 to
  // 5 without a gap, which shows that both ends of each can be drawn and nothing outside them is.
  for (int i = 0; i < 2000; ++i) {
    ints.insert(uniform_int(-2, 2));
    ints.insert(uniform_int(5, 3));  // reversed: 3..5
  }
  EXPECT_EQ(ints, (std::set<std::int64_t>{-2, -1, 0, 1, 2, 3, 4, 5}));
  // The start values are crossed on purpose: the draws lie between 0.2 and 0.8, so the first one
  // replaces both.
  double lo = 1, hi = 0;
  for (int i = 0; i < 20000; ++i) {
    const double v = uniform_real(0.8, 0.2);  // reversed
    ASSERT_GE(v, 0.2);
    ASSERT_LE(v, 0.8);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  // The strip from 0.2 to 0.21 is one sixtieth of the range, so 20000 even draws all missing it is
  // practically impossible. The same holds for the strip at the upper end.
  EXPECT_LT(lo, 0.21);
  EXPECT_GT(hi, 0.79);
}

}  // namespace
}  // namespace kestrune::ffmpeg_builder
