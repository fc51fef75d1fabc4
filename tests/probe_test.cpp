// probe_video: the real ffprobe on generated media and damaged files, a fake ffprobe for
// the answers real files do not give, and the frame-rate rules on their own.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ffmpeg_probe.hpp"
#include "runner_support.hpp"

namespace kestrune {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing::run_sync;
using namespace std::chrono_literals;

// The three outcomes are kept apart: a rounded number, zero, and no value. 30000/1001 is 29.97 and
// rounds to 30. Results outside the 32-bit range are clamped, so 1e20 and inf give 4294967295
// while -30 gives 0, and nan also ends as 0. A zero denominator, a missing or second slash, a
// leading space or a non-string rate gives no value.
TEST(FirstVideoFps, RoundsTheFirstVideoStreamsAverageRate) {
  struct Case {
    const char* streams;
    // No value means that no rate could be derived, which differs from 0: "0/1" is a valid rate of
    // zero, "0/0" is not a rate.
    std::optional<std::uint32_t> want;
  };
  const Case cases[] = {
      {R"([{"codec_type":"video","avg_frame_rate":"30000/1001"}])", 30},
      {R"([{"codec_type":"video","avg_frame_rate":"25/1"}])", 25},
      {R"([{"codec_type":"video","avg_frame_rate":"0/1"}])", 0},
      {R"([{"codec_type":"video","avg_frame_rate":"0/0"}])", std::nullopt},
      {R"([{"codec_type":"video","avg_frame_rate":"-0/-0"}])", std::nullopt},
      {R"([{"codec_type":"video","avg_frame_rate":"5/2"}])", 3},  // halves away from zero
      {R"([{"codec_type":"video","avg_frame_rate":"-30/1"}])", 0},
      {R"([{"codec_type":"video","avg_frame_rate":"1e20/1"}])", 4294967295u},
      {R"([{"codec_type":"video","avg_frame_rate":"inf/1"}])", 4294967295u},
      {R"([{"codec_type":"video","avg_frame_rate":"nan/1"}])", 0},
      {R"([{"codec_type":"video","avg_frame_rate":"24"}])", std::nullopt},
      {R"([{"codec_type":"video","avg_frame_rate":"1/2/3"}])", std::nullopt},
      {R"([{"codec_type":"video","avg_frame_rate":" 24/1"}])", std::nullopt},
      {R"([{"codec_type":"video","avg_frame_rate":"x/1"}])", std::nullopt},
      {R"([{"codec_type":"video","avg_frame_rate":24}])", std::nullopt},
      // Only the first video stream is consulted.
      {R"([{"codec_type":"video"},{"codec_type":"video","avg_frame_rate":"25/1"}])", std::nullopt},
      {R"([{"codec_type":"audio","avg_frame_rate":"0/0"},{"avg_frame_rate":"50/1"},
           {"codec_type":"video","avg_frame_rate":"60/1"}])",
       60},
      {R"([{"codec_type":"audio"}])", std::nullopt},
      {R"({"codec_type":"video","avg_frame_rate":"25/1"})", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(first_video_fps(json::parse(c.streams)), c.want) << c.streams;
}

// Each test chooses its ffprobe through the work folder: link_real for the installed tool, fake
// for a shell script, or neither to have it missing.
class Probe : public ::testing::Test {
 protected:
  testing::WorkDir work;
  testing::LogCapture log;

  // The file's own name serves as the display name, and the call blocks until the coroutine has
  // finished. The time limit is the default one unless a test passes a shorter one.
  ProbedVideo probe(const fs::path& file, std::chrono::milliseconds bound = kProbeVideoBound) {
    return run_sync(probe_video(file.string(), file.filename().string(), bound));
  }
};

TEST_F(Probe, RealClip) {
  work.link_real("ffprobe");
  fs::path clip = work.scratch("clip 1.mp4");
  // The rate is not a whole number, so the fps check below depends on rounding. The sine source
  // adds an audio stream, which is why two streams are expected.
  testing::make_clip(
      clip, {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=30000/1001:duration=1", "-f", "lavfi",
             "-i", "sine=duration=1", "-c:v", "libx264", "-preset", "ultrafast", "-shortest"});
  ProbedVideo v = probe(clip);
  EXPECT_FALSE(v.corrupted) << v.error_message;
  EXPECT_EQ(v.error_message, "");
  EXPECT_EQ(v.name, "clip 1.mp4");
  EXPECT_EQ(v.path, clip.string());
  EXPECT_EQ(v.fps, 30u);
  // Both optionals are dereferenced below, so the test must stop here if either is missing.
  ASSERT_TRUE(v.format && v.streams);
  // The plain path is expected, although ffprobe is handed the path with "file:" in front; the
  // prefix must not reach the answer.
  EXPECT_EQ((*v.format)["filename"], clip.string());
  EXPECT_EQ(v.streams->size(), 2u);
  EXPECT_EQ((*v.streams)[0]["avg_frame_rate"], "30000/1001");
  EXPECT_EQ(log.count("Probing video with ffprobe: \"" + clip.string() + "\""), 1);

  // The answer as the page gets it: keys in order, ffprobe's members sorted.
  auto j = to_json(v);
  std::vector<std::string> keys;
  for (auto& [k, _] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "corrupted", "error_message", "format",
                                            "fps", "streams"}));
  // ffprobe itself writes "filename" first in the format section, so "bit_rate" in front shows
  // that the members were sorted.
  auto format_keys = j["format"].items().begin().key();
  EXPECT_EQ(format_keys, "bit_rate");
}

// A file without a video stream is still a readable file: it is not marked corrupted, and the fps
// key is left out instead of being written as 0 or null.
TEST_F(Probe, AudioOnlyFileHasNoFps) {
  work.link_real("ffprobe");
  fs::path audio = work.scratch("tone.m4a");
  testing::make_clip(audio, {"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac"});
  ProbedVideo v = probe(audio);
  EXPECT_FALSE(v.corrupted) << v.error_message;
  EXPECT_TRUE(v.format.has_value());
  EXPECT_TRUE(v.streams.has_value());
  EXPECT_FALSE(v.fps.has_value());
  EXPECT_FALSE(to_json(v).contains("fps"));
}

TEST_F(Probe, DamagedAndMissingFiles) {
  work.link_real("ffprobe");
  fs::path damaged = work.scratch("damaged.mp4");
  std::string junk =
      "\x00\x00\x00\x18"
      "ftypisom";
  // The bytes are the same on each run. As 7919 is odd, every 256 steps pass through all byte
  // values once; i = 1, for example, gives 7919 mod 256 = 239.
  for (int i = 0; i < 4096; ++i) junk += static_cast<char>((i * 7919) & 0xff);
  testing::write_file(damaged, junk);
  // The second path is not created, so a file that is absent and one that cannot be parsed must
  // give the same answer.
  for (const fs::path& p : {damaged, work.scratch("missing.mp4")}) {
    ProbedVideo v = probe(p);
    EXPECT_TRUE(v.corrupted) << p;
    EXPECT_EQ(v.error_message, "Failed to read video file");
    // Exactly the four keys that are always written.
    EXPECT_EQ(to_json(v).dump(), commands::Value({{"name", p.filename().string()},
                                                  {"path", p.string()},
                                                  {"corrupted", true},
                                                  {"error_message", "Failed to read video file"}})
                                     .dump());
  }
}

TEST_F(Probe, ToolMissingOrNotStartable) {
  // No ffprobe has been put into the work folder yet.
  ProbedVideo v = probe(work.scratch("a.mp4"));
  EXPECT_TRUE(v.corrupted);
  EXPECT_EQ(v.error_message,
            "ffprobe binary not found at: \"" + (work.bin() / "ffprobe").string() + "\"");
  // The check for the binary comes before the log line, so a missing tool leaves no trace of a
  // probe that did not start.
  EXPECT_EQ(log.count_containing("Probing video"), 0);

  // Mode 0644 takes the execute bit away: the file is found, but starting it fails with error 13,
  // EACCES.
  work.fake("ffprobe", "exit 0\n");
  ::chmod((work.bin() / "ffprobe").c_str(), 0644);
  // With PATH reduced to this one folder, an ffprobe installed on the machine cannot take the
  // place of the one that does not start.
  testing::ScopedEnv only_ours("PATH", work.bin().c_str());
  v = probe(work.scratch("a.mp4"));
  EXPECT_TRUE(v.corrupted);
  EXPECT_EQ(v.error_message, "Error executing ffprobe: Permission denied (os error 13)");
}

TEST_F(Probe, AnswersOfAFakeProbe) {
  struct Case {
    const char* script;
    bool corrupted;
    // Null where the message ends in the JSON parser's own text; then just its beginning is
    // compared.
    const char* error;
    const char* answer_tail;  // the JSON after "error_message"
  };
  // A null format is kept as null, while an absent one is left out, and unknown top-level members
  // such as "extra" are dropped. Error output is passed on unchanged, with its leading space and
  // newline. A script that kills itself writes none, so the general message is used.
  const Case cases[] = {
      {"echo '{}'", false, "", ""},
      {"echo "
       "'{\"format\":null,\"streams\":[{\"codec_type\":\"video\",\"avg_frame_rate\":\"0/1\"}]}'",
       false, "",
       R"(,"format":null,"fps":0,"streams":[{"avg_frame_rate":"0/1","codec_type":"video"}])"},
      {"echo '{\"streams\":[{\"codec_type\":\"video\",\"avg_frame_rate\":\"0/0\"}],\"extra\":1}'",
       false, "", R"(,"streams":[{"avg_frame_rate":"0/0","codec_type":"video"}])"},
      {"printf ' broken\\n' >&2; exit 1", true, " broken\n", ""},
      {"kill -9 $$", true, "Failed to read video file", ""},
      {"echo 'not json'", true, nullptr, ""},
  };
  for (const auto& c : cases) {
    work.fake("ffprobe", std::string(c.script) + "\n");
    ProbedVideo v = probe(work.scratch("x.mp4"));
    EXPECT_EQ(v.corrupted, c.corrupted) << c.script;
    if (c.error) {
      EXPECT_EQ(v.error_message, c.error) << c.script;
      std::string head = commands::Value({{"name", "x.mp4"},
                                          {"path", work.scratch("x.mp4").string()},
                                          {"corrupted", c.corrupted},
                                          {"error_message", c.error}})
                             .dump();
      // Drops the closing brace so that the tail can be appended inside the object; the brace is
      // put back in the comparison.
      head.pop_back();
      EXPECT_EQ(to_json(v).dump(), head + c.answer_tail + "}") << c.script;
    } else {
      // rfind with position 0 matches at the start or not at all, so this is a prefix test.
      EXPECT_EQ(v.error_message.rfind("Failed to parse ffprobe output: ", 0), 0u)
          << v.error_message;
    }
  }
}

TEST_F(Probe, ArgumentsGivenToFFprobe) {
  // The script writes one argument per line, so the path with a space must appear as one line. It
  // then prints an empty object so that the probe has an answer to parse.
  work.fake("ffprobe", "for a; do echo \"$a\" >> \"$(dirname \"$0\")/args\"; done; echo '{}'\n");
  probe(work.scratch("a b.mp4"));
  EXPECT_EQ(
      testing::file_lines(work.bin() / "args"),
      (std::vector<std::string>{"-v", "quiet", "-print_format", "json", "-show_format",
                                "-show_streams", "file:" + work.scratch("a b.mp4").string()}));
}

// ffprobe is given a local file and nothing else: a path is never read as an option, a
// protocol or a URL. Relative paths are files of the current folder.
TEST_F(Probe, PathsNameLocalFilesOnly) {
  work.link_real("ffprobe");
  const fs::path dir = work.scratch("here");
  fs::create_directories(dir);
  const fs::path clip = dir / "clip.mp4";
  testing::make_clip(clip, {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=1", "-c:v",
                            "libx264", "-preset", "ultrafast"});
  // Files a protocol would read: concat:a|b joins "a" and "b" of the current folder.
  fs::copy_file(clip, dir / "a");
  testing::write_file(dir / "b", "");
  // Names that resemble an option, a protocol prefix, a numbered-file pattern and quoted text.
  // Each is a copy of the clip, so a correct probe gives the same stream and rate for all of them.
  for (const std::string name : {"-version", "a:b.mp4", "50%d %s.mp4", "it's \"q\".mp4"})
    fs::copy_file(clip, dir / name);
  // From here on relative names resolve in the clip's folder, which the "-version" case needs to
  // find its file.
  const testing::InFolder here(dir);

  struct Case {
    std::string path;
    std::string error;  // empty: probed as the clip
  };
  const auto refused = [](const std::string& p) {
    return "The video path is not a local file path: \"" + p + "\"";
  };
  // A colon is accepted inside an absolute path but not where it makes the start look like a
  // protocol. "file:a" is refused too, even though a file "a" exists.
  const std::vector<Case> cases = {
      {"-version", ""},
      {(dir / "a:b.mp4").string(), ""},
      {(dir / "50%d %s.mp4").string(), ""},
      {(dir / "it's \"q\".mp4").string(), ""},
      {"concat:a|b", refused("concat:a|b")},
      {"http://127.0.0.1:1/x.mp4", refused("http://127.0.0.1:1/x.mp4")},
      {"pipe:0", refused("pipe:0")},
      {"file:a", refused("file:a")},
      {"", "The video path is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Called directly, so the path string arrives exactly as written in the table.
    ProbedVideo v = run_sync(probe_video(c.path, "clip"));
    EXPECT_EQ(v.path, c.path);
    EXPECT_EQ(v.corrupted, !c.error.empty());
    EXPECT_EQ(v.error_message, c.error);
    if (c.error.empty()) {
      ASSERT_TRUE(v.streams && v.streams->is_array());
      EXPECT_EQ(v.streams->size(), 1u);
      EXPECT_EQ(v.fps, 25u);
      EXPECT_EQ((*v.format)["filename"], c.path);
    }
  }
}

TEST_F(Probe, HangingProbeIsKilledAndReportedCorrupted) {
  // The pid is written under another name and then renamed, so a reader cannot find a half-written
  // number. exec keeps the pid, so the number in the file is also that of the sleep.
  work.fake(
      "ffprobe",
      "d=$(dirname \"$0\"); echo $$ > \"$d/pid.w\"; mv \"$d/pid.w\" \"$d/pid\"; exec sleep 30\n");
  ProbedVideo v = probe(work.scratch("a.mp4"), 250ms);
  EXPECT_TRUE(v.corrupted);
  EXPECT_EQ(v.error_message, "ffprobe timed out after 0.25 s");
  // The file may be absent if the time limit struck before the rename; the two checks below still
  // apply then.
  if (auto pid = testing::written_pid(work.bin() / "pid")) {
    EXPECT_FALSE(testing::process_exists(*pid));
  }
  // Both names are looked for because the process may have been stopped before or after the script
  // turned into sleep.
  EXPECT_TRUE(testing::children_named("sleep").empty());
  EXPECT_TRUE(testing::children_named("ffprobe").empty());
}

}  // namespace
}  // namespace kestrune
