// Every shape of graph the builder emits, run through the real ffmpeg on tiny generated
// clips: the run must succeed and the output must last the returned duration.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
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
using kestrune::testing::write_file;
using nlohmann::json;

constexpr double kFps = 30;

// Runs `jobs` on a few threads (the machine is shared; each ffmpeg uses several threads).
void run_parallel(std::vector<std::function<void()>>& jobs) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i)
    workers.emplace_back([&] {
      for (std::size_t j; (j = next++) < jobs.size();) jobs[j]();
    });
  for (auto& w : workers) w.join();
}

RunResult ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), "ffmpeg");
  return kestrune::testing::run(args);
}

json probe(const std::string& path) {
  const RunResult r = kestrune::testing::run(
      {"ffprobe", "-v", "quiet", "-print_format", "json", "-show_format", "-show_streams", path});
  if (r.status != 0) return json();
  return json::parse(r.out, nullptr, false);
}

// The clips and files every case draws on, made once for this test binary run.
class RealFfmpeg : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    const std::string d = dir_->str();
    fs::create_directories(dir_->path() / "music");
    fs::create_directories(dir_->path() / "sub's:dir");
    write_file(dir_->path() / "music" / "readme.txt", "not music");
    write_file(dir_->path() / "sub's:dir" / "a.srt",
               "1\n00:00:00,000 --> 00:00:01,200\nFirst line, with: marks\n\n"
               "2\n00:00:01,200 --> 00:00:02,000\n第二行\n");
    const std::vector<std::string> quiet = {"-hide_banner", "-loglevel", "error", "-y"};
    auto with = [&](std::vector<std::string> a) {
      a.insert(a.begin(), quiet.begin(), quiet.end());
      return a;
    };
    std::vector<std::vector<std::string>> makes = {
        with({"-f", "lavfi", "-i", "testsrc=s=320x240:r=30:d=2", "-f", "lavfi", "-i",
              "sine=f=440:d=2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
              "-c:a", "aac", "-shortest", d + "/source.mp4"}),
        with({"-f", "lavfi", "-i", "testsrc2=s=320x240:r=30:d=2", "-c:v", "libx264", "-preset",
              "ultrafast", "-pix_fmt", "yuv420p", d + "/silent.mp4"}),
        // Another size and frame rate than the source, as a random clip of a folder has.
        with({"-f", "lavfi", "-i", "testsrc2=s=160x100:r=25:d=1", "-f", "lavfi", "-i",
              "sine=f=660:d=1", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
              "-shortest", d + "/other.mp4"}),
        with({"-f", "lavfi", "-i", "color=c=red@0.6:s=48x32,format=rgba", "-frames:v", "1",
              d + "/mark.png"}),
        with({"-f", "lavfi", "-i", "sine=f=220:d=1", d + "/tone.wav"}),
        with({"-f", "lavfi", "-i", "sine=f=330:d=1", d + "/music/loop.WAV"}),
    };
    std::vector<std::function<void()>> jobs;
    failures_.clear();
    for (auto& m : makes)
      jobs.push_back([&m] {
        const RunResult r = ffmpeg(m);
        if (r.status != 0) {
          static std::mutex mu;
          std::lock_guard lock(mu);
          failures_ += m.back() + ": " + r.err + "\n";
        }
      });
    run_parallel(jobs);
  }
  static void TearDownTestSuite() { dir_.reset(); }

  // The source as the page sends it back: the probe's streams and format, a whole fps.
  static VideoInfo video(const std::string& name) {
    const std::string path = dir_->str() + "/" + name;
    const json p = probe(path);
    return read_record<VideoInfo>(json{
        {"path", path}, {"streams", p.at("streams")}, {"format", p.at("format")}, {"fps", 30}});
  }
  static std::string file(const std::string& name) { return dir_->str() + "/" + name; }

  static inline std::unique_ptr<TempDir> dir_;
  static inline std::string failures_;
};

struct Case {
  std::string name;
  std::string source = "source.mp4";
  std::function<void(FFmpegOptions&, const std::function<std::string(const std::string&)>&)> set;
};

struct Outcome {
  BuiltArgs built;
  std::string build_error;
  RunResult run;
  json probed;
};

ScrollingTextOptions text(std::string value, std::string direction, bool scrolling = true) {
  ScrollingTextOptions t;
  t.enable = true;
  t.text = std::move(value);
  t.fontSize = 24;
  t.fontColor = "#FFEE00";
  t.backgroundColor = "#000000";
  t.backgroundOpacity = 0.5;
  t.scrolling = scrolling;
  t.scrollDirection = std::move(direction);
  t.scrollSpeedMin = 1;
  t.scrollSpeedMax = 3;
  return t;
}

WatermarkOptions mark(std::string file, std::string position) {
  return {true, std::move(file), 50, std::move(position), 30, 70, 0.7};
}

TEST_F(RealFfmpeg, EveryGraphShapeRunsAndLastsTheDuration) {
  ASSERT_EQ(failures_, "") << "making the clips failed";
  const std::string tricky = "it's 50% (off) C:\\x a:b,c [x]{y}=? 中文";
  const std::vector<Case> cases = {
      {"all switches off", "source.mp4", [](auto&, auto&) {}},
      {"music file, watermark bottom-right, speed, fades, volume, metadata remove", "source.mp4",
       [](FFmpegOptions& o, auto& f) {
         o.audioOptions = {true, f("tone.wav"), true, 80, 100, 20, 40};
         o.watermarkOptions = mark(f("mark.png"), "bottom-right");
         o.videoSpeedOptions = {true, 1.1, 1.3};
         o.videoEffectsOptions = {true, 0.2, 0.6, 0.2, 0.6};
         o.metadataOptions.metadataMode = "remove";
       }},
      {"concat horizontal, music folder, watermark custom", "source.mp4",
       [](FFmpegOptions& o, auto& f) {
         o.videoConcatOptions = {true, f("other.mp4"), "horizontal"};
         o.audioOptions = {true, f("music"), false, 0, 0, 30, 50};
         o.watermarkOptions = mark(f("mark.png"), "custom");
       }},
      {"concat vertical, watermark center, metadata custom", "source.mp4",
       [](FFmpegOptions& o, auto& f) {
         o.videoConcatOptions = {true, f("other.mp4"), "vertical"};
         o.watermarkOptions = mark(f("mark.png"), "center");
         o.metadataOptions = {
             "custom", json{{"title", "Kestrune test"}, {"n", 5}},
             std::vector<CustomField>{{"comment", "made here"}, {"my_field", "mine"}}};
       }},
      {"text scrolling right with box", "source.mp4",
       [&](FFmpegOptions& o, auto&) {
         o.scrollingTextOptions = text(tricky, "right");
         o.scrollingTextOptions.enableBackground = true;
       }},
      {"text scrolling left", "source.mp4",
       [&](FFmpegOptions& o, auto&) { o.scrollingTextOptions = text(tricky, "left"); }},
      {"text scrolling down", "source.mp4",
       [&](FFmpegOptions& o, auto&) { o.scrollingTextOptions = text(tricky, "down"); }},
      {"text scrolling up", "source.mp4",
       [&](FFmpegOptions& o, auto&) { o.scrollingTextOptions = text(tricky, "up"); }},
      {"text at a fixed place, watermark top-left", "source.mp4",
       [&](FFmpegOptions& o, auto& f) {
         o.scrollingTextOptions = text(tricky, "right", false);
         o.watermarkOptions = mark(f("mark.png"), "top-left");
       }},
      {"zoom with fallback, watermark top-right", "source.mp4",
       [](FFmpegOptions& o, auto& f) {
         o.randomScalingOptions = {true, 3, 1.1, 1.4, 20, 20};
         o.watermarkOptions = mark(f("mark.png"), "top-right");
       }},
      {"zoom with 10 segments, slower, watermark bottom-left", "source.mp4",
       [](FFmpegOptions& o, auto& f) {
         o.randomScalingOptions = {true, 10, 1, 1.3, 0.1, 0.2};
         o.videoSpeedOptions = {true, 0.8, 0.8};
         o.watermarkOptions = mark(f("mark.png"), "bottom-left");
       }},
      // Slowed down, so a zoom that dropped the speed change would end the video early; no
      // watermark, whose overlay would repeat the last frame and hide that.
      {"zoom, slower, music", "source.mp4",
       [](FFmpegOptions& o, auto& f) {
         o.randomScalingOptions = {true, 5, 1, 1.3, 0.2, 0.5};
         o.videoSpeedOptions = {true, 0.75, 0.75};
         o.audioOptions = {true, f("tone.wav"), false, 0, 0, 30, 30};
       }},
      {"subtitles from an .srt, faster, watermark unrecognised", "source.mp4",
       [](FFmpegOptions& o, auto& f) {
         o.subtitleOptions = {true, 20, "#FF8800"};
         o.videoSpeedOptions = {true, 1.25, 1.25};
         o.watermarkOptions = mark(f("mark.png"), "middle");
       }},
      {"silent source with music and speed", "silent.mp4",
       [](FFmpegOptions& o, auto& f) {
         o.audioOptions = {true, f("tone.wav"), true, 80, 100, 20, 40};
         o.videoSpeedOptions = {true, 1.5, 1.5};
       }},
      {"silent source, speed, fades", "silent.mp4",
       [](FFmpegOptions& o, auto&) {
         o.videoSpeedOptions = {true, 0.9, 1.2};
         o.videoEffectsOptions = {true, 0.1, 0.5, 0.1, 0.5};
       }},
      {"everything on", "source.mp4",
       [&](FFmpegOptions& o, auto& f) {
         o.videoConcatOptions = {true, f("other.mp4"), std::nullopt};
         o.audioOptions = {true, f("music"), true, 50, 150, 10, 60};
         o.watermarkOptions = mark(f("mark.png"), "bottom-right");
         o.subtitleOptions = {true, 18, "#00FF00"};
         o.scrollingTextOptions = text(tricky, "up");
         o.scrollingTextOptions.enableBackground = true;
         o.videoEffectsOptions = {true, 0, 1, 0, 1};
         o.metadataOptions = {"custom", json{{"title", "all on"}}, std::nullopt};
         o.videoSpeedOptions = {true, 0.8, 1.2};
         o.randomScalingOptions = {true, 4, 1, 1.3, 0.2, 0.5};
       }},
  };

  std::vector<Outcome> outcomes(cases.size());
  std::vector<std::function<void()>> jobs;
  const auto f = [](const std::string& name) { return file(name); };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    PrepareFFmpegRequest r;
    r.video = video(cases[i].source);
    if (cases[i].name.find("subtitles") != std::string::npos || cases[i].name == "everything on")
      r.video.subtitleInfo = SubtitleInfo{file("sub's:dir/a.srt")};
    r.outputPath = file("out" + std::to_string(i) + ".mp4");
    cases[i].set(r.options, f);
    jobs.push_back([r, i, &outcomes] {
      Outcome& o = outcomes[i];
      try {
        o.built = build_ffmpeg_args(r, "libx264");
      } catch (const BuildError& e) {
        o.build_error = e.what();
        return;
      }
      // As the runner starts it, and as fast as x264 goes.
      std::vector<std::string> args = {"-progress", "pipe:1", "-nostats"};
      args.insert(args.end(), o.built.args.begin(), o.built.args.end() - 1);
      args.insert(args.end(), {"-preset", "ultrafast", o.built.args.back()});
      o.run = ffmpeg(args);
      if (o.run.status == 0) o.probed = probe(r.outputPath);
    });
  }
  run_parallel(jobs);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Outcome& o = outcomes[i];
    ASSERT_EQ(o.build_error, "");
    ASSERT_EQ(o.run.status, 0) << ::testing::PrintToString(o.built.args) << "\n" << o.run.err;
    ASSERT_TRUE(o.probed.is_object());
    SCOPED_TRACE(::testing::PrintToString(o.built.args));
    const double got = std::stod(o.probed["format"]["duration"].get<std::string>());
    EXPECT_NEAR(got, o.built.duration, 1 / kFps) << "D = " << o.built.duration;
    for (const auto& s : o.probed["streams"]) {
      const double stream = std::stod(s.value("duration", "0"));
      EXPECT_NEAR(stream, o.built.duration, 1 / kFps) << s.value("codec_type", "?") << " stream";
      // No flood of duplicated frames: no case runs faster than 1.3 x 30 frames a second.
      if (s.value("codec_type", "") == "video") {
        EXPECT_LE(std::stod(s.value("nb_frames", "0")), 40 * o.built.duration);
      }
    }
    const bool source_sound = cases[i].source == "source.mp4";
    const bool music =
        std::find(o.built.args.begin(), o.built.args.end(), "[aout]") != o.built.args.end();
    EXPECT_EQ(o.probed["streams"].size(), source_sound || music ? 2u : 1u);
    const json tags = o.probed["format"].value("tags", json::object());
    if (cases[i].name.find("metadata custom") != std::string::npos) {
      EXPECT_EQ(tags.value("title", ""), "Kestrune test");
      EXPECT_EQ(tags.value("comment", ""), "made here");
      EXPECT_EQ(tags.value("my_field", ""), "mine") << "a key of the user's own";
    }
  }
}

// Sound and music each near full scale, the source raised to 200 %: what a player gets must
// stay below full scale instead of clipping.
TEST_F(RealFfmpeg, RaisedVolumeDoesNotClip) {
  ASSERT_EQ(failures_, "") << "making the clips failed";
  TempDir dir;
  const std::string src = dir.str() + "/loud.mp4", music = dir.str() + "/loud music.wav";
  for (const auto& make : std::vector<std::vector<std::string>>{
           {"-f", "lavfi", "-i", "testsrc=s=160x96:r=30:d=2", "-f", "lavfi", "-i",
            "aevalsrc=0.9*sin(2*PI*440*t):d=2", "-c:v", "libx264", "-preset", "ultrafast",
            "-pix_fmt", "yuv420p", "-c:a", "aac", src},
           {"-f", "lavfi", "-i", "aevalsrc=0.9*sin(2*PI*330*t):d=3", music}}) {
    std::vector<std::string> a = {"-hide_banner", "-loglevel", "error", "-y"};
    a.insert(a.end(), make.begin(), make.end());
    ASSERT_EQ(ffmpeg(a).status, 0);
  }
  const json p = probe(src);
  PrepareFFmpegRequest r;
  r.video = read_record<VideoInfo>(
      json{{"path", src}, {"streams", p.at("streams")}, {"format", p.at("format")}, {"fps", 30}});
  r.outputPath = dir.str() + "/out.mp4";
  r.options.audioOptions = {true, music, true, 200, 200, 100, 100};
  const BuiltArgs built = build_ffmpeg_args(r, "libx264");
  std::vector<std::string> args(built.args.begin(), built.args.end() - 1);
  args.insert(args.end(), {"-preset", "ultrafast", r.outputPath});
  const RunResult run = ffmpeg(args);
  ASSERT_EQ(run.status, 0) << run.err;
  const RunResult measured =
      ffmpeg({"-hide_banner", "-i", r.outputPath, "-af", "volumedetect", "-f", "null", "-"});
  const auto at = measured.err.find("max_volume: ");
  ASSERT_NE(at, std::string::npos) << measured.err;
  const double peak_db = std::stod(measured.err.substr(at + 12));
  EXPECT_LT(peak_db, -0.3) << ::testing::PrintToString(built.args);
  EXPECT_GT(peak_db, -3) << "the limiter must not make it quiet";
}

// FFmpeg logs each option value as it reads it: the user's text must arrive character for
// character, whatever marks it holds, in the fixed and in the scrolling form.
TEST(RealFfmpegText, TheDrawnTextIsTheUsersTextExactly) {
  const std::vector<std::string> texts = {"it's 50% (off) C:\\x a:b,c [x]{y}=? 中文", "a\\:b;c",
                                          "''", "x=1, y=2"};
  for (const std::string& t : texts) {
    for (bool scrolling : {false, true}) {
      const std::string filter = build_drawtext_filter(text(t, "left", scrolling));
      const RunResult r =
          ffmpeg({"-hide_banner", "-v", "debug", "-f", "lavfi", "-i", "color=c=black:s=64x48:d=0.2",
                  "-filter_complex", "[0:v]" + filter + "[o]", "-map", "[o]", "-frames:v", "1",
                  "-f", "null", "-"});
      ASSERT_EQ(r.status, 0) << filter << "\n" << r.err;
      EXPECT_NE(r.err.find("Setting 'text' to value '" + t + "'\n"), std::string::npos) << filter;
    }
  }
}

// ---- What the drawn text looks like ------------------------------------------------------

// One frame of `size` on black with `filter` applied to it, as 8-bit grey pixels. `from`
// is the time of that frame, for the moving text.
std::string grey_frame(const std::string& filter, const std::string& size, double from = 0) {
  const RunResult r =
      ffmpeg({"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
              "color=c=black:s=" + size + ":d=0.1", "-filter_complex",
              "[0:v]setpts=PTS+" + std::to_string(from) + "/TB," + filter + "[o]", "-map", "[o]",
              "-frames:v", "1", "-pix_fmt", "gray", "-f", "rawvideo", "-"});
  EXPECT_EQ(r.status, 0) << filter << "\n" << r.err;
  return r.out;
}

// The part of a grey frame that is not black.
struct Box {
  int x1 = -1, y1 = -1, x2 = -1, y2 = -1;
  int width() const { return x1 < 0 ? 0 : x2 - x1 + 1; }
  int height() const { return y1 < 0 ? 0 : y2 - y1 + 1; }
};

Box lit_box(const std::string& pixels, int w) {
  Box b;
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    if (static_cast<unsigned char>(pixels[i]) < 128) continue;
    const int x = static_cast<int>(i % w), y = static_cast<int>(i / w);
    if (b.x1 < 0) b = {x, y, x, y};
    b.x1 = std::min(b.x1, x), b.x2 = std::max(b.x2, x), b.y1 = std::min(b.y1, y),
    b.y2 = std::max(b.y2, y);
  }
  return b;
}

// The built filter with its place replaced: at the frame's top left corner.
std::string at_top_left(const std::string& filter) {
  const auto x = filter.find(":x=");
  const auto end = filter.find(":expansion=none");
  return filter.substr(0, x) + ":x=0:y=0" + filter.substr(end);
}

// The built filter drawing `other` with the font and size chosen for its own text.
std::string with_text(const std::string& filter, const std::string& other) {
  const auto start = filter.find("text='") + 6;
  return filter.substr(0, start) + other + filter.substr(filter.find("':fontfile="));
}

// A text in each script the page offers is drawn with glyphs: missing glyphs all draw the
// same box, so the frame differs from the one of as many characters no font has.
TEST(RealFfmpegText, EveryScriptIsDrawnWithGlyphsNotBoxes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Arabic", "مرحبا"},     {"Hebrew", "שלום"},       {"Devanagari", "नमस्ते"}, {"Thai", "สวัสดี"},
      {"Chinese", "你好世界"}, {"Hangul", "안녕하세요"}, {"Cyrillic", "Привет"}, {"Latin", "Hello"},
  };
  for (const auto& [script, word] : cases) {
    SCOPED_TRACE(script);
    const std::string filter = at_top_left(build_drawtext_filter(text(word, "", false)));
    std::string missing;
    for (std::size_t i = 0; i < word.size(); ++i)
      if ((static_cast<unsigned char>(word[i]) & 0xC0) != 0x80)
        missing += "\xF4\x8F\xBF\xBD";  // U+10FFFD
    const std::string drawn = grey_frame(filter, "320x80");
    ASSERT_EQ(drawn.size(), 320u * 80u);
    EXPECT_GT(lit_box(drawn, 320).width(), 0) << filter;
    const bool differs = drawn != grey_frame(with_text(filter, missing), "320x80");
    EXPECT_TRUE(differs) << filter << " draws boxes";
  }
}

// A text that fits the frame is never cut, wherever it is placed at random; a moving text is
// cut only along the way it moves. The drawn box is the text's own size, so a cut shows as a
// smaller box than the same text drawn at the corner.
TEST(RealFfmpegText, FixedTextStaysInsideTheFrame) {
  struct Case {
    std::string name, words, direction;
    bool scrolling;
    int size;
    double at;      // seconds: where the moving text has entered the frame
    bool across;    // compare the width (else only the height)
    bool downward;  // compare the height
  };
  const std::vector<Case> cases = {
      {"long line at a fixed place", "Subscribe to my channel", "right", false, 44, 0, true, true},
      {"tall text at a fixed place", "Ag", "none", true, 150, 0, true, true},
      {"scrolling right", "Ag", "right", true, 150, 2, false, true},
      {"scrolling left", "Ag", "left", true, 150, 2, false, true},
      {"scrolling down", "Subscribe to my channel", "down", true, 44, 2, true, false},
      {"scrolling up", "Subscribe to my channel", "up", true, 44, 2, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScrollingTextOptions o = text(c.words, c.direction, c.scrolling);
    o.fontSize = c.size;
    o.fontColor = "#FFFFFF";
    o.enableBackground = true;
    o.backgroundColor = "#FFFFFF";
    o.backgroundOpacity = 1;
    o.scrollSpeedMin = o.scrollSpeedMax = 3;
    const Box whole = lit_box(grey_frame(at_top_left(build_drawtext_filter(o)), "640x360"), 640);
    ASSERT_GT(whole.width(), 0) << "the text is not drawn";
    ASSERT_TRUE(whole.width() < 640 && whole.height() < 360) << "the text does not fit the frame";
    for (int i = 0; i < 8; ++i) {
      const std::string filter = build_drawtext_filter(o);
      const Box drawn = lit_box(grey_frame(filter, "640x360", c.at), 640);
      if (c.across) {
        EXPECT_EQ(drawn.width(), whole.width()) << filter;
      }
      if (c.downward) {
        EXPECT_EQ(drawn.height(), whole.height()) << filter;
      }
    }
  }
}

// The drawn size of a built filter, as written, and with the frame's size put in for w and h
// (its functions, max and min, have neither letter).
std::string size_of(const std::string& filter) {
  const auto at = filter.find(":fontsize=") + 10;
  return filter.substr(at, filter.find(":fontcolor=") - at);
}
std::string at_size(const std::string& expression, int w, int h) {
  std::string out;
  for (char c : expression)
    out += c == 'w' ? std::to_string(w) : c == 'h' ? std::to_string(h) : std::string(1, c);
  return out;
}
std::string with_size(const std::string& filter, const std::string& size) {
  const auto at = filter.find(":fontsize=") + 10;
  return filter.substr(0, at) + size + filter.substr(filter.find(":fontcolor="));
}

// A line of text on a frame of w x h, and how it moves.
struct LineOnFrame {
  std::string words;
  int w, h;
  bool scrolling;
  std::string direction;
};

// A line wider than the frame that does not scroll sideways is drawn smaller, whole: its ink
// is as wide as the same text at that size drawn on a frame with room to spare, and keeps off
// both side edges, also for right-to-left text, whose start is at the right.
TEST(RealFfmpegText, LongTextIsDrawnWholeInsideTheFrame) {
  const std::string latin = "Grüße aus Köln – Straßenfest am Rhein!!";
  const std::string arabic = "مرحبا بكم في مدينة كولونيا الجميلة اليوم";
  const LineOnFrame cases[] = {
      {latin, 360, 640, false, "right"},  {latin, 480, 270, false, "left"},
      {latin, 720, 576, false, "right"},  {latin, 360, 640, true, "up"},
      {latin, 480, 270, true, "down"},    {arabic, 360, 640, false, "right"},
      {arabic, 480, 270, false, "right"}, {arabic, 360, 640, true, "down"},
      {arabic, 480, 270, true, "up"},
  };
  for (const auto& c : cases) {
    const std::string frame = std::to_string(c.w) + "x" + std::to_string(c.h);
    SCOPED_TRACE(c.words + " on " + frame + (c.scrolling ? " scrolling " + c.direction : ""));
    ScrollingTextOptions o = text(c.words, c.direction, c.scrolling);
    o.fontSize = 36;
    o.fontColor = "#FFFFFF";
    o.scrollSpeedMin = o.scrollSpeedMax = 3;  // 60 pixels a second: at 2 s it is in view
    // The user's size on this frame makes the line wider than it: this is a case to fit.
    const std::string users = R"(36*max(1\,min(w\,h)/720))";
    const std::string wide = std::to_string(3 * c.w) + "x" + std::to_string(c.h);
    const Box unfitted = lit_box(
        grey_frame(with_size(at_top_left(build_drawtext_filter(o)), at_size(users, c.w, c.h)),
                   wide),
        3 * c.w);
    ASSERT_GT(unfitted.width(), c.w) << "the text fits the frame as it is";
    for (int i = 0; i < 3; ++i) {
      const std::string filter = build_drawtext_filter(o);
      const Box drawn = lit_box(grey_frame(filter, frame, c.scrolling ? 2 : 0), c.w);
      const Box whole = lit_box(
          grey_frame(with_size(at_top_left(filter), at_size(size_of(filter), c.w, c.h)), wide),
          3 * c.w);
      ASSERT_GT(whole.width(), 0) << filter;
      EXPECT_GE(drawn.x1, 1) << "ink at the left edge: " << filter;
      EXPECT_LE(drawn.x2, c.w - 2) << "ink at the right edge: " << filter;
      // Not pressed against either edge: some of the frame stays clear on both sides.
      EXPECT_GE(drawn.x1, 0.015 * c.w) << filter;
      EXPECT_LE(drawn.x2, 0.985 * c.w) << filter;
      EXPECT_EQ(drawn.width(), whole.width()) << "the text is cut: " << filter;
      // Fitted to its share of the frame, not made smaller than that.
      EXPECT_LE(drawn.width(), 0.94 * c.w) << filter;
      EXPECT_GT(drawn.width(), 0.85 * c.w) << filter;
    }
  }
}

// A line that fits is drawn exactly as before fitting existed: the same pixels as with the
// user's size alone. The Arabic line is narrower than the frame only in its joined forms.
TEST(RealFfmpegText, TextThatFitsKeepsTheUsersSize) {
  const LineOnFrame cases[] = {
      {"Subscribe now", 360, 640, false, "right"},
      {"مرحبا بكم في مدينة كولونيا الجميلة اليوم", 720, 576, false, "right"},
      {"Grüße aus Köln", 480, 270, true, "up"},
      {"Grüße aus Köln – Straßenfest am Rhein!!", 1920, 1080, false, "right"},
  };
  for (const auto& c : cases) {
    const std::string frame = std::to_string(c.w) + "x" + std::to_string(c.h);
    SCOPED_TRACE(c.words + " on " + frame);
    ScrollingTextOptions o = text(c.words, c.direction, c.scrolling);
    o.fontSize = 36;
    o.fontColor = "#FFFFFF";
    const std::string filter = at_top_left(build_drawtext_filter(o));
    const std::string users = grey_frame(with_size(filter, R"(36*max(1\,min(w\,h)/720))"), frame);
    ASSERT_GT(lit_box(users, c.w).width(), 0) << filter;
    ASSERT_LT(lit_box(users, c.w).x2, c.w * 0.94) << "the text does not fit as it is";
    EXPECT_TRUE(grey_frame(filter, frame) == users) << filter;
  }
}

// The size the user gives is the size on a 720-line picture; larger pictures scale it by
// their shorter side, smaller ones keep it.
TEST(RealFfmpegText, TextSizeFollowsThePictureSize) {
  ScrollingTextOptions o = text("Subscribe", "", false);
  o.fontSize = 36;
  o.fontColor = "#FFFFFF";
  o.enableBackground = true;
  o.backgroundColor = "#FFFFFF";
  o.backgroundOpacity = 1;
  const std::string filter = at_top_left(build_drawtext_filter(o));
  const auto height = [&](int w, int h) {
    return lit_box(grey_frame(filter, std::to_string(w) + "x" + std::to_string(h)), w).height();
  };
  const double at_720 = height(1280, 720);
  ASSERT_GT(at_720, 20);
  struct Case {
    int w, h;
    double scale;
  };
  const Case cases[] = {{640, 360, 1}, {1920, 1080, 1.5}, {1080, 1920, 1.5}, {3840, 2160, 3}};
  for (const auto& c : cases)
    EXPECT_NEAR(height(c.w, c.h) / at_720, c.scale, 0.06 * c.scale) << c.w << "x" << c.h;
}

}  // namespace
}  // namespace kestrune::ffmpeg_builder
