// The job runner, the job command with its encoder policy, stopping, and encoder
// detection: against a fake `ffmpeg` script where FFmpeg has to misbehave on purpose, and
// against the real FFmpeg on small generated clips.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "ffmpeg_probe.hpp"
#include "ffmpeg_runner.hpp"
#include "runner_support.hpp"
#include "runtime.hpp"
#include "telemetry.hpp"
#include "text.hpp"

namespace kestrune::ffmpeg_runner {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing::file_lines;
using testing::run_sync;
using namespace std::chrono_literals;

// ---- Pure helpers ---------------------------------------------------------------------------

TEST(ProgressMicros, ReadsOnlyOutTimeLines) {
  // A `want` of nullopt means the line carries no usable time, which differs from a time of zero
  // or a negative one.
  struct Case {
    const char* line;
    std::optional<std::int64_t> want;
  };
  // The key has to start in the first column, while blanks around the number are trimmed and one
  // sign is accepted. The number must fit std::int64_t: 9223372036854775807 is read, and one more
  // gives nothing instead of wrapping or saturating.
  const Case cases[] = {
      {"out_time_us=1500000", 1500000},
      {"out_time_ms=1500000", 1500000},  // FFmpeg's "ms" key carries microseconds too
      {"out_time_us= 42 ", 42},
      {"out_time_us=+7", 7},
      {"out_time_us=-5", -5},
      {"out_time_us=9223372036854775807", INT64_MAX},
      {"out_time_us=-9223372036854775808", INT64_MIN},
      {"out_time_us=9223372036854775808", std::nullopt},
      {"out_time_us=N/A", std::nullopt},
      {"out_time=00:00:01.000000", std::nullopt},
      {" out_time_us=5", std::nullopt},
      {"out_time_xx=5", std::nullopt},
      {"out_time_us=", std::nullopt},
      {"out_time_us=-", std::nullopt},
      {"out_time_us=1.5", std::nullopt},
      {"out_time_us=1=2", std::nullopt},
      {"progress=end", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_micros(c.line), c.want) << c.line;
}

TEST(Tail, CutsOnACharacterBoundary) {
  EXPECT_EQ(tail("short", 8192), "short");
  EXPECT_EQ(tail("abcdef", 3), "def");
  // The text is 30000 bytes long. A limit of 8192 is 2730 * 3 + 2, so the cut lands two bytes
  // before the next character start and moves forward to leave 2730 whole characters, 8190 bytes.
  // The limit is therefore a maximum, not an exact size.
  std::string euros;
  for (int i = 0; i < 10000; ++i) euros += "\xE2\x82\xAC";  // 3 bytes each
  std::string t = tail(euros, 8192);
  EXPECT_EQ(t.size(), 8190u);  // 8192 would start inside a character
  EXPECT_TRUE(text::valid_utf8(t));
  // Of the four bytes, the last three begin with a continuation byte; dropping it leaves one whole
  // two-byte character.
  EXPECT_EQ(tail("\xC3\xA9\xC3\xA9", 3), "\xC3\xA9");
}

// The dumped text is compared, not the JSON value, because equality of nlohmann::json objects says
// nothing about the order of their keys.
TEST(FFmpegResultJson, KeysInDeclaredOrder) {
  EXPECT_EQ(to_json(FFmpegResult{-1, "", "e", "libx264", true}).dump(),
            R"({"code":-1,"stdout":"","stderr":"e","encoder":"libx264","stopped":true})");
}

// ---- With a fake ffmpeg ---------------------------------------------------------------------

// A stand-in for FFmpeg steered by flag files next to it. It logs every call to calls.log
// ("probe ..." or "job ..."); encoder probes pass unless probe_fail or probe_hang exists;
// jobs with the hardware encoder create their output file and fail unless hw_ok exists;
// other jobs fail with cpu_fail, hang with job_hang, end at once with code 0 and no file
// with no_output, wait with job_held until go exists (at most 20 s), and otherwise write
// progress and create their output file.
const char* kFakeFFmpeg = R"SH(d=$(dirname "$0")
case " $* " in
  *" -frames:v 5 "*)
    echo "probe $*" >> "$d/calls.log"
    [ -f "$d/probe_slow" ] && sleep 0.3
    if [ -f "$d/probe_hang" ]; then echo $$ > "$d/probe.pid.w"; mv "$d/probe.pid.w" "$d/probe.pid"; exec sleep 30; fi
    if [ -f "$d/probe_fail" ]; then
      echo "[h264_videotoolbox @ 0x1] Cannot load the encoder" >&2
      echo "Unknown encoder 'h264_videotoolbox'" >&2
      exit 1
    fi
    exit 0;;
esac
echo "job $*" >> "$d/calls.log"
for last; do :; done
last=${last#file:}
case " $* " in
  *" h264_videotoolbox "*)
    if [ ! -f "$d/hw_ok" ]; then
      : > "$last"
      echo "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from '/tmp/in/clip 01.mp4':" >&2
      echo "[h264_videotoolbox @ 0x5f3c20] Error: cannot open encoder (-12903)" >&2
      echo "Conversion failed!" >&2
      exit 1
    fi;;
  *)
    if [ -f "$d/job_hang" ]; then echo $$ > "$d/job.pid"; exec sleep 30; fi
    if [ -f "$d/cpu_fail" ]; then
      echo "[libx264 @ 0x5f3c20] height not divisible by 2 (1080x1921)" >&2
      exit 1
    fi;;
esac
[ -f "$d/no_output" ] && exit 0
if [ -f "$d/job_held" ]; then i=0; while [ ! -f "$d/go" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done; fi
echo "out_time_us=500000"
echo "progress=end"
: > "$last"
exit 0
)SH";

// Runs commands against the fake script in a work folder of its own. Encoder results, the probe
// bound, the spawn hook and the pending telemetry are globals that outlive a test, so they are put
// back both before and after each one. Usage rows and failure samples are then what the current
// test alone has caused.
class FakeFFmpeg : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without this, failures counted in an earlier test could already have retired the hardware
    // encoder, and a remembered detection would hide the probe calls that tests count.
    reset_encoder_state();
    set_probe_bound(kProbeBound);
    after_spawn = nullptr;
    // Many tests read the pending usage and failure rows, so recording has to be on whatever ran
    // before.
    telemetry::OPT_OUT = false;
    telemetry::forget_pending();
    // The script finds its flag files and calls.log through its own folder, which is why flag()
    // and calls() work on work.bin().
    work.fake("ffmpeg", kFakeFFmpeg);
    ctx = events.context();
  }
  void TearDown() override {
    // Tests install hooks that capture their locals by reference; one left in place would be
    // called with dangling references by the next job.
    after_spawn = nullptr;
    reset_encoder_state();
    set_probe_bound(kProbeBound);
    telemetry::forget_pending();
  }

  // The script looks for flag files each time it runs, so a flag set between two jobs changes only
  // the later one.
  void flag(const std::string& name) { testing::write_file(work.bin() / name, ""); }
  void unflag(const std::string& name) { fs::remove(work.bin() / name); }
  // Counts log lines by their first word. The log only grows during a test, so callers that want
  // the calls of one step compare two readings. A log that was never written has to count as zero.
  int calls(const std::string& kind) const {
    int n = 0;
    // rfind with position 0 can only match at the start, which makes it a prefix test; the bool
    // adds 0 or 1.
    for (const auto& l : file_lines(work.bin() / "calls.log")) n += l.rfind(kind + " ", 0) == 0;
    return n;
  }
  // Counts job lines only, since a probe names the hardware encoder too. The blanks around the
  // name make it match as a whole argument.
  int hardware_jobs() const {
    int n = 0;
    for (const auto& l : file_lines(work.bin() / "calls.log"))
      n += l.rfind("job ", 0) == 0 && l.find(" h264_videotoolbox ") != std::string::npos;
    return n;
  }

  // Describes a two second 64x48 video. Both speed limits are 1, so the speed option is counted in
  // usage while the duration stays 2 s: the script's out_time_us=500000 is then progress 0.25. The
  // script never opens its input, so in.mp4 need not exist.
  json request(const std::string& encoder = "", bool preview = false) const {
    json r = {
        {"video",
         {{"path", (work.home() / "in.mp4").string()},
          {"streams", {{{"codec_type", "video"}, {"coded_width", 64}, {"coded_height", 48}}}},
          {"format", {{"duration", 2}}}}},
        {"isPreview", preview},
        {"outputPath", (work.home() / "out.mp4").string()},
        {"options",
         {{"videoSpeedOptions", {{"adjustSpeed", true}, {"speedMin", 1}, {"speedMax", 1}}}}},
    };
    // An empty name leaves the key out altogether; a test that needs an empty string in the
    // request sets it itself.
    if (!encoder.empty()) r["encoder"] = encoder;
    return r;
  }

  commands::Answer call(const std::string& name, const json& args) {
    return testing::call(name, args, ctx);
  }
  // Answers the result of a job that is expected to produce one, even if FFmpeg failed: a non-zero
  // exit code is still an ok answer. Dumping and parsing again gives a plain json, which compares
  // with literals whatever the key order.
  json execute(const json& args) {
    auto a = call("execute_ffmpeg", args);
    // EXPECT, because the fatal ASSERT macros need a function that returns void.
    EXPECT_TRUE(a.ok) << a.error;
    return json::parse(a.value.dump());
  }

  // The lambda returns by value, so callers get a copy and can inspect it while later jobs change
  // the original.
  static telemetry::Pending pending() {
    return telemetry::with_pending([](telemetry::Pending& p) { return p; });
  }
  // (category, feature, count, success, fail) of every usage row, in order.
  static std::vector<std::tuple<std::string, std::string, int, int, int>> usage() {
    std::vector<std::tuple<std::string, std::string, int, int, int>> rows;
    for (const auto& r : pending().usage)
      rows.emplace_back(r.category, r.feature, int(r.count), int(r.success_count),
                        int(r.fail_count));
    return rows;
  }

  testing::WorkDir work;
  testing::EventLog events;
  commands::ContextPtr ctx;
  testing::LogCapture log;
};

using Usage = std::vector<std::tuple<std::string, std::string, int, int, int>>;

// The script's hardware branch creates the output file and then fails, so the job goes through one
// probe, one hardware attempt and one CPU attempt. The caller sees a single successful result that
// names the encoder which did the work.
TEST_F(FakeFFmpeg, FailedHardwareRunIsRetriedOnceOnTheCpuEncoder) {
  json r = execute({{"requestData", request("h264_videotoolbox")}, {"jobId", "j"}});
  // Only the last attempt is reported: the hardware attempt's error text does not appear in
  // stderr. The progress lines the script printed are not handed back as stdout either.
  EXPECT_EQ(r, json({{"code", 0},
                     {"stdout", ""},
                     {"stderr", ""},
                     {"encoder", "libx264"},
                     {"stopped", false}}));
  // The retry wrote the same path the failed attempt had made: the file stays.
  EXPECT_TRUE(fs::exists(work.home() / "out.mp4"));
  EXPECT_EQ(calls("probe"), 1);
  EXPECT_EQ(hardware_jobs(), 1);
  EXPECT_EQ(calls("job"), 2);
  EXPECT_EQ(encoder_failures("h264_videotoolbox"), 1u);

  // Encoders are counted per attempt but the mode once per job, so video/generate is one success
  // although an attempt failed. The failed hardware attempt is recorded first, before the outcome
  // of the job is known.
  EXPECT_EQ(usage(), (Usage{{"encoder", "h264_videotoolbox", 1, 0, 1},
                            {"video", "generate", 1, 1, 0},
                            {"encoder", "libx264", 1, 1, 0},
                            {"option", "speed", 1, 0, 0}}));
  auto failures = pending().failures;
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].script, "generate");
  // The fingerprint is built from the second of the three error lines, not from the input banner
  // or the closing "Conversion failed!". The pointer after @ is dropped and -12903 becomes -<n>,
  // so the same fault on another run gives the same text.
  EXPECT_EQ(failures[0].error_kind, "device");
  EXPECT_EQ(failures[0].fingerprint,
            "h264_videotoolbox: [h264_videotoolbox] Error: cannot open encoder (-<n>)");
  // Zero marks the first attempt; a failure of the retry is recorded with 1.
  EXPECT_EQ(failures[0].retry_count, 0);

  EXPECT_EQ(log.count("Encoder h264_videotoolbox failed; retrying on the CPU encoder"), 1);
  EXPECT_TRUE(log.has(spdlog::level::err, "FFmpeg failed with exit code 1 (h264_videotoolbox)"))
      << log.dump();
  // The log gets the error output with the input line in it, unlike the fingerprint, which leaves
  // that line out.
  EXPECT_EQ(log.count_containing("FFmpeg stderr: Input #0"), 1);
  EXPECT_EQ(log.count("FFmpeg finished with libx264"), 1);
  // The retry's progress goes to the same job.
  EXPECT_EQ(events.progress_of("j"), (std::vector<double>{0.25, 1.0}));
}

// Each round fails on the hardware encoder and succeeds on the CPU. The CPU success does not clear
// the hardware count, so it climbs 1, 2, 3, and the third failure retires the encoder.
TEST_F(FakeFFmpeg, ThirdFailureInARowRetiresTheEncoder) {
  for (int i = 1; i <= 3; ++i) {
    json r = execute({{"requestData", request("auto")}});
    EXPECT_EQ(r["encoder"], "libx264");
    EXPECT_EQ(encoder_failures("h264_videotoolbox"), std::uint32_t(i));
  }
  const std::string retired =
      "Encoder h264_videotoolbox failed 3 times in a row; using the CPU encoder instead";
  EXPECT_EQ(log.count(retired), 1);
  EXPECT_EQ(hardware_jobs(), 3);

  // Neither "auto" nor the name chooses it now, even though it would work.
  flag("hw_ok");
  // With hw_ok set a hardware attempt would succeed and report its own name, so an answer of
  // libx264 shows that the encoder was not tried at all.
  for (const char* requested : {"auto", "h264_videotoolbox"}) {
    json r = execute({{"requestData", request(requested)}});
    EXPECT_EQ(r["encoder"], "libx264") << requested;
  }
  EXPECT_EQ(hardware_jobs(), 3);
  EXPECT_EQ(calls("probe"), 1);  // detection ran once for all five jobs

  // A late failure of a job that chose it earlier counts on, silently.
  record_encoder_result("h264_videotoolbox", false);
  EXPECT_EQ(encoder_failures("h264_videotoolbox"), 4u);
  // The message belongs to the step that reaches three. Counts beyond it must not repeat it.
  EXPECT_EQ(log.count(retired), 1);
}

// The hardware attempt leaves a file behind, and the CPU attempt fails before it makes one. The
// file can only be recognised as the job's own if what was there is noted before the first
// attempt; noted before the retry, it would look like an older file and stay.
TEST_F(FakeFFmpeg, HardwareAndRetryBothFail) {
  flag("cpu_fail");
  json r = execute({{"requestData", request("h264_videotoolbox")}});
  EXPECT_EQ(r["code"], 1);
  EXPECT_EQ(r["encoder"], "libx264");
  EXPECT_EQ(r["stopped"], false);
  // The caller gets the error text of the CPU attempt, the one named in `encoder`.
  EXPECT_EQ(r["stderr"], "[libx264 @ 0x5f3c20] height not divisible by 2 (1080x1921)\n");
  // The file the hardware attempt made is gone.
  EXPECT_FALSE(fs::exists(work.home() / "out.mp4"));
  EXPECT_EQ(log.count("Removed unfinished output \"" + (work.home() / "out.mp4").string() + "\""),
            1);
  // Two failed attempts give two encoder rows but one failed video/generate.
  EXPECT_EQ(usage(), (Usage{{"encoder", "h264_videotoolbox", 1, 0, 1},
                            {"video", "generate", 1, 0, 1},
                            {"encoder", "libx264", 1, 0, 1},
                            {"option", "speed", 1, 0, 0}}));
  auto failures = pending().failures;
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].error_kind, "device");
  EXPECT_EQ(failures[0].retry_count, 0);
  EXPECT_EQ(failures[1].error_kind, "other");
  // Each number becomes <n>, so 1080x1921 turns into <n>x<n>, while the digits within the encoder
  // name stay.
  EXPECT_EQ(failures[1].fingerprint, "libx264: [libx264] height not divisible by <n> (<n>x<n>)");
  EXPECT_EQ(failures[1].retry_count, 1);
}

// One success sets the count back to 0 instead of lowering it by one, so only failures in a row
// can retire an encoder.
TEST_F(FakeFFmpeg, HardwareSuccessClearsTheCount) {
  execute({{"requestData", request("h264_videotoolbox")}});
  ASSERT_EQ(encoder_failures("h264_videotoolbox"), 1u);
  flag("hw_ok");
  json r = execute({{"requestData", request("h264_videotoolbox", /*preview=*/true)}});
  EXPECT_EQ(r["code"], 0);
  EXPECT_EQ(r["encoder"], "h264_videotoolbox");
  EXPECT_EQ(encoder_failures("h264_videotoolbox"), 0u);
  // The preview counts its mode and encoder but no options (option/speed is the first job's).
  EXPECT_EQ(usage(), (Usage{{"encoder", "h264_videotoolbox", 2, 1, 1},
                            {"video", "generate", 1, 1, 0},
                            {"encoder", "libx264", 1, 1, 0},
                            {"option", "speed", 1, 0, 0},
                            {"video", "preview", 1, 1, 0}}));
}

// The CPU encoder has nothing to fall back to, so its failure ends the job. No hardware encoder
// was asked for, so no probe is run either.
TEST_F(FakeFFmpeg, FailedCpuRunIsNotRetried) {
  flag("cpu_fail");
  json r = execute({{"requestData", request("")}});
  EXPECT_EQ(r["code"], 1);
  EXPECT_EQ(calls("job"), 1);
  EXPECT_EQ(calls("probe"), 0);
  EXPECT_EQ(usage(), (Usage{{"video", "generate", 1, 0, 1},
                            {"encoder", "libx264", 1, 0, 1},
                            {"option", "speed", 1, 0, 0}}));
  ASSERT_EQ(pending().failures.size(), 1u);
  EXPECT_EQ(log.count_containing("retrying"), 0);
}

// A name that means the CPU encoder must not cost a probe. Any other name needs the list of usable
// encoders first, and a name that is not in it ends up on libx264 without an error.
TEST_F(FakeFFmpeg, EncoderChoice) {
  flag("hw_ok");
  struct Case {
    std::optional<std::string> requested;  // none: the key is absent
    const char* ran;
    bool detects;
  };
  const Case cases[] = {
      {std::nullopt, "libx264", false},
      {"", "libx264", false},
      {"cpu", "libx264", false},
      {"libx264", "libx264", false},
      {"CPU", "libx264", true},         // exact comparison: other case is a name
      {"h264_nvenc", "libx264", true},  // not in the usable list
      {"auto", "h264_videotoolbox", true},
      {"h264_videotoolbox", "h264_videotoolbox", true},
  };
  for (const auto& c : cases) {
    // Forgets the detection of the previous case; otherwise only the first detecting case would
    // probe and the count for the others would be 0.
    reset_encoder_state();
    int probes = calls("probe");
    json req = request();
    if (c.requested) req["encoder"] = *c.requested;
    json r = execute({{"requestData", req}});
    EXPECT_EQ(r["encoder"], c.ran) << c.requested.value_or("(absent)");
    EXPECT_EQ(calls("probe") - probes, c.detects ? 1 : 0) << c.requested.value_or("(absent)");
  }
  // null reads like an absent name.
  json req = request();
  req["encoder"] = nullptr;
  EXPECT_EQ(execute({{"requestData", req}})["encoder"], "libx264");

  // An FFmpeg without the encoder: "auto" falls back.
  reset_encoder_state();
  // hw_ok is still set, so a hardware job would succeed; only the failed probe keeps "auto" away
  // from it.
  flag("probe_fail");
  EXPECT_EQ(execute({{"requestData", request("auto")}})["encoder"], "libx264");
}

// A batch token is valid until the next stop, which advances the counter by one. A job that
// carries an older token answers as stopped, so jobs still queued behind a stop need no cancelling
// of their own.
TEST_F(FakeFFmpeg, OldBatchAnswersStoppedWithoutStartingFFmpeg) {
  const std::uint64_t old = BATCH_TOKEN.load();
  auto stop = call("stop_ffmpeg", json::object());
  ASSERT_TRUE(stop.ok);
  EXPECT_TRUE(stop.value.is_null());
  EXPECT_EQ(call("ffmpeg_batch_token", json::object()).value, old + 1);

  json r = execute({{"requestData", request("")}, {"jobId", "j"}, {"batchToken", old}});
  // A job that was never started has the same shape of answer as one that was killed: code -1 with
  // stopped set.
  EXPECT_EQ(r, json({{"code", -1},
                     {"stdout", ""},
                     {"stderr", ""},
                     {"encoder", "libx264"},
                     {"stopped", true}}));
  EXPECT_EQ(calls("job"), 0);
  // The arguments are logged even though the process is not started, so this line in a log does
  // not prove that FFmpeg ran.
  EXPECT_EQ(log.count_containing(
                "FFmpeg arguments: [\"-progress\", \"pipe:1\", \"-nostats\", \"-hide_banner\""),
            1);
  // A refused job leaves no trace for the user or the statistics: no progress event, no usage row
  // and no failure.
  EXPECT_TRUE(events.all().empty());
  EXPECT_TRUE(pending().usage.empty());
  EXPECT_TRUE(pending().failures.empty());
}

TEST_F(FakeFFmpeg, StopWhileRunningMarksAJobWithoutTokenStopped) {
  // The script replaces itself with sleep through exec, so the tracked pid is the process that
  // hangs and killing it leaves no child behind.
  flag("job_hang");
  std::promise<commands::Answer> done;
  auto answered = done.get_future();
  // Dispatched with a callback, because the test has to act while the job is still running. The
  // callback refers to `done`, which has to live until the answer is in.
  commands::dispatch(ctx, "execute_ffmpeg", {{"requestData", request("")}},
                     [&done](commands::Answer a) { done.set_value(std::move(a)); });
  // The stop must come after the child is tracked, since it is the tracked processes that it
  // kills.
  ASSERT_TRUE(testing::eventually([] { return running_ffmpeg().size() == 1; }));
  const auto pid = running_ffmpeg()[0];
  stop_ffmpeg();
  auto a = answered.get();
  ASSERT_TRUE(a.ok) << a.error;
  // A killed process has no exit code and answers -1. `stopped` is what tells a stop from a crash,
  // here for a request that carried no token of its own.
  EXPECT_EQ(a.value["code"], -1);
  EXPECT_EQ(a.value["stopped"], true);
  // By the time the answer arrives the child is both reaped and out of the running set; a caller
  // may rely on that order.
  EXPECT_TRUE(running_ffmpeg().empty());
  EXPECT_FALSE(testing::process_exists(int(pid)));
  EXPECT_EQ(log.count("Stopped ffmpeg pid " + std::to_string(pid)), 1);
  EXPECT_EQ(log.count("FFmpeg stopped by the user"), 1);
  // A stop is the user's choice, so it counts neither as a failure nor as a use.
  EXPECT_TRUE(pending().failures.empty());
  EXPECT_TRUE(pending().usage.empty());
}

// The token is read as old once the process has ended, yet the exit code is 0. Success has to win
// over the changed token, or a finished file would be reported as stopped.
TEST_F(FakeFFmpeg, SuccessAfterAStopIsStillASuccess) {
  flag("job_held");
  std::promise<commands::Answer> done;
  auto answered = done.get_future();
  commands::dispatch(ctx, "execute_ffmpeg", {{"requestData", request("")}},
                     [&done](commands::Answer a) { done.set_value(std::move(a)); });
  ASSERT_TRUE(testing::eventually([] { return running_ffmpeg().size() == 1; }));
  BATCH_TOKEN.fetch_add(1);  // the stop's advance, without its kill reaching this child
  // Releases the script, which polls for this file every 50 ms for up to 400 rounds, 20 s in all.
  flag("go");
  auto a = answered.get();
  EXPECT_EQ(a.value["code"], 0);
  EXPECT_EQ(a.value["stopped"], false);
  EXPECT_EQ(usage()[0], std::make_tuple(std::string("video"), std::string("generate"), 1, 1, 0));
}

TEST_F(FakeFFmpeg, ErrorOutputTailOfMultiByteText) {
  // The octal escapes are the three bytes of the euro sign; the doubled backslashes leave them for
  // the shell's printf to decode. 10000 of them make 30000 bytes, well over the 8192 byte limit of
  // the answer.
  work.fake(
      "ffmpeg",
      "i=0; while [ $i -lt 10000 ]; do printf '\\342\\202\\254'; i=$((i+1)); done >&2; exit 1\n");
  json r = execute({{"requestData", request("")}});
  EXPECT_EQ(r["code"], 1);
  std::string err = r["stderr"];
  EXPECT_EQ(err.size(), 8190u);
  EXPECT_TRUE(text::valid_utf8(err));
  EXPECT_EQ(err.substr(0, 3), "\xE2\x82\xAC");
  // The failure sample keeps 300 characters, not bytes.
  auto failures = pending().failures;
  ASSERT_EQ(failures.size(), 1u);
  std::string sample;
  // 300 characters of three bytes are 900 bytes, so a limit counted in bytes would give a sample a
  // third as long.
  for (int i = 0; i < 300; ++i) sample += "\xE2\x82\xAC";
  EXPECT_EQ(failures[0].sample, sample);
  // None of this text survives into the fingerprint, which leaves the encoder prefix alone. A job
  // with no error output at all gets the words "no error output" instead.
  EXPECT_EQ(failures[0].fingerprint, "libx264:");
}

// The process ends by a signal that no stop has sent. The code is -1 just as for a stop, but the
// batch token has not moved, so it is a failure and is recorded as one.
TEST_F(FakeFFmpeg, ChildKilledBySignal) {
  work.fake("ffmpeg", "kill -9 $$\n");
  json r = execute({{"requestData", request("")}});
  EXPECT_EQ(r["code"], -1);
  EXPECT_EQ(r["stopped"], false);
  EXPECT_TRUE(log.has(spdlog::level::err, "FFmpeg failed with exit code -1 (libx264)"));
  auto failures = pending().failures;
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].fingerprint, "libx264: no error output");
  EXPECT_EQ(failures[0].error_kind, "other");
}

TEST_F(FakeFFmpeg, FFmpegThatCannotStart) {
  ::chmod((work.bin() / "ffmpeg").c_str(), 0644);
  // With only the work folder on PATH, a lookup cannot fall through to an FFmpeg installed on the
  // machine. The file is there but has lost its execute permission, hence error 13 and not "not
  // found".
  testing::ScopedEnv only_ours("PATH", work.bin().c_str());
  auto a = call("execute_ffmpeg", {{"requestData", request("")}});
  // A process that never started has no exit code, so the command answers an error instead of a
  // result.
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, "Failed to execute FFmpeg: Permission denied (os error 13)");
  EXPECT_TRUE(log.has(spdlog::level::err, a.error));
  auto p = pending();
  // An attempt that could not start is recorded as a failure but not as a use of the encoder or
  // the mode.
  EXPECT_TRUE(p.usage.empty());
  ASSERT_EQ(p.failures.size(), 1u);
  EXPECT_EQ(p.failures[0].error_kind, "device");
  EXPECT_TRUE(running_ffmpeg().empty());
}

// The request parses, but with only an audio stream no arguments can be built. The error comes
// before any process is started, and it is still recorded as a failure of the attempt.
TEST_F(FakeFFmpeg, BuilderErrorEndsTheAttempt) {
  json req = request("");
  req["video"]["streams"] = json::array({{{"codec_type", "audio"}}});
  auto a = call("execute_ffmpeg", {{"requestData", req}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, "No video stream found");
  EXPECT_EQ(calls("job"), 0);
  auto p = pending();
  EXPECT_TRUE(p.usage.empty());
  ASSERT_EQ(p.failures.size(), 1u);
  EXPECT_EQ(p.failures[0].fingerprint, "libx264: No video stream found");
}

// Exit code 0 alone is not a finished job: without its file it is a failure that says so.
TEST_F(FakeFFmpeg, SuccessWithoutAnOutputFileIsAFailure) {
  flag("no_output");
  const std::string out = (work.home() / "out.mp4").string();
  json r = execute({{"requestData", request("")}});
  // FFmpeg itself ended with 0; the answer turns that into 1, so a caller that looks at the code
  // alone sees the failure.
  EXPECT_EQ(r["code"], 1);
  EXPECT_EQ(r["stopped"], false);
  const std::string why = "FFmpeg exited with code 0 but wrote no output file: \"" + out + "\"";
  EXPECT_EQ(r["stderr"], why);
  EXPECT_TRUE(log.has(spdlog::level::err, why));
  EXPECT_FALSE(fs::exists(out));
  auto p = pending();
  ASSERT_EQ(p.failures.size(), 1u);
  // The 0 and the quoted path are replaced by placeholders, which keeps the user's file names out
  // of the fingerprint and groups the same fault across jobs.
  EXPECT_EQ(p.failures[0].fingerprint,
            "libx264: FFmpeg exited with code <n> but wrote no output file: <path>");
}

// With the tool gone, each call could fail for more than one reason, and the message shows which
// check comes first: argument types and the request's fields are read before the binary is looked
// for.
TEST_F(FakeFFmpeg, RequestIsReadBeforeTheToolIsChecked) {
  work.remove("ffmpeg");
  auto bad = call("execute_ffmpeg", {{"requestData", json::object()}});
  EXPECT_EQ(bad.error, "Failed to parse request: missing field `video`");
  auto missing = call("execute_ffmpeg", {{"requestData", request("")}});
  EXPECT_EQ(missing.error,
            "ffmpeg binary not found at: \"" + (work.bin() / "ffmpeg").string() + "\"");
  // A number in quotes is not converted; the token has to be a JSON number.
  auto arg = call("execute_ffmpeg", {{"requestData", request("")}, {"batchToken", "1"}});
  EXPECT_EQ(arg.error.rfind("invalid args `batchToken` for command `execute_ffmpeg`: ", 0), 0u)
      << arg.error;
  EXPECT_TRUE(pending().usage.empty());
  // Calls that end in these checks never became jobs and are not recorded as failures.
  EXPECT_TRUE(pending().failures.empty());
}

// ---- Progress lines (run_args with a fake that prints them) --------------------------------

class Progress : public FakeFFmpeg {
 protected:
  // Runs `script` in place of FFmpeg and answers the progress values sent for job "p". It calls
  // run_args directly, without building arguments from a request or choosing an encoder, so the
  // script alone decides what is read. Code 0 is expected even though these scripts write no
  // output file, unlike a job run through execute_ffmpeg.
  std::vector<double> run(const std::string& script, double duration,
                          std::optional<std::string> job = "p") {
    work.fake("ffmpeg", script);
    // The current token is passed, since an older one would end the run as stopped before the
    // script starts.
    FFmpegResult r =
        run_sync(run_args(ctx, {"-i", "x"}, duration, "libx264", job, BATCH_TOKEN.load()));
    EXPECT_EQ(r.code, 0) << r.err;
    return events.progress_of("p");
  }
};

TEST_F(Progress, LinesThrottleAndTheFinalOne) {
  // Only the out_time_ms line qualifies; the line right after it falls inside its 300 ms
  // window and is dropped; progress=end goes out at once.
  auto p =
      run("printf 'out_time_us=N/A\\nout_time=00:00:01.000000\\n "
          "out_time_us=5\\nout_time_ms=500000\\n'\n"
          "printf 'out_time_us=900000\\n  progress=end \\n'\n",
          2.0);
  // 500000 us of 2 s is 0.25; the dropped line would have been 0.45. The final line counts despite
  // the blanks around it, whereas the indented out_time_us=5 is not read as a time.
  EXPECT_EQ(p, (std::vector<double>{0.25, 1.0}));
  auto all = events.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].payload.dump(), R"({"jobId":"p","progress":0.25})");
}

TEST_F(Progress, EventsAreSpacedAndClamped) {
  auto p =
      run("echo out_time_us=-5; sleep 0.6; echo out_time_us=5000000; sleep 0.6; echo "
          "out_time_us=1000000\n"
          "echo progress=end\n",
          2.0);
  // -5 us is raised to 0.0 and 5 s of 2 s is lowered from 2.5 to 1.0. The following 1 s gives 0.5,
  // so progress may go backwards. The pauses are twice the window, so no line is dropped, and the
  // end needs no pause.
  EXPECT_EQ(p, (std::vector<double>{0.0, 1.0, 0.5, 1.0}));
}

// Lines far faster than the 300 ms window: events keep coming while the job runs (the window
// is measured from the last event, not the last line), never closer than 300 ms apart.
TEST_F(Progress, ASteadyStreamOfLinesGivesAnEventEvery300ms) {
  auto p = run(
      "i=0; while [ $i -lt 40 ]; do i=$((i+1)); echo out_time_us=$((i*50000)); sleep 0.05; done\n"
      "echo progress=end\n",
      2.0);
  // The stream lasts at least 40 * 50 ms = 2 s, room for about six events in 300 ms windows; four
  // leaves slack for a slow machine. A window restarted by every line would give just the first
  // event and the end.
  ASSERT_GE(p.size(), 4u) << "only " << p.size() << " events for a 2 s stream of lines";
  EXPECT_EQ(p.back(), 1.0);
  auto all = events.all();
  // The last event is left out of the check, since progress=end is sent without waiting for the
  // window.
  for (std::size_t i = 1; i + 1 < all.size(); ++i) {
    EXPECT_GE(all[i].at - all[i - 1].at, 300ms) << "events " << i - 1 << " and " << i;
  }
}

TEST_F(Progress, WithoutJobIdNothingIsSent) {
  // Without a job id there is nobody to address an event to, but the output is still read to its
  // end and the run succeeds.
  run("echo out_time_us=500000; echo progress=end\n", 2.0, std::nullopt);
  EXPECT_TRUE(events.all().empty());
}

TEST_F(Progress, ZeroDurationSendsOnlyTheEnd) {
  // A share of a zero duration cannot be computed, so the time line is skipped instead of divided;
  // the end needs no duration.
  EXPECT_EQ(run("echo out_time_us=500000; echo progress=end\n", 0.0), (std::vector<double>{1.0}));
}

// The carriage return must not spoil the number, and the text left at the end of the output counts
// as a line although no line feed follows it.
TEST_F(Progress, CrLfLinesAndALastLineWithoutLineEnd) {
  EXPECT_EQ(run("printf 'out_time_us=1000000\\r\\nprogress=end'\n", 2.0),
            (std::vector<double>{0.5, 1.0}));
}

TEST_F(Progress, ALineThatIsNotUtf8EndsTheReading) {
  // Only 100000 us of 2 s arrives, 0.05. progress=end comes after the bad bytes and is no longer
  // read, so 1.0 is not sent, yet the run still ends with code 0.
  EXPECT_EQ(run("printf 'out_time_us=100000\\n\\377\\376\\nprogress=end\\n'\n", 2.0),
            (std::vector<double>{0.05}));
}

// ---- Encoder detection ---------------------------------------------------------------------

TEST_F(FakeFFmpeg, DetectionWaitsForTheToolAndRunsOnce) {
  work.remove("ffmpeg");
  auto missing = call("detect_encoders", json::object());
  EXPECT_EQ(missing.error,
            "ffmpeg binary not found at: \"" + (work.bin() / "ffmpeg").string() + "\"");

  // Installed later: the next calls probe, once, however many arrive together.
  work.fake("ffmpeg", kFakeFFmpeg);
  // Makes the probe take 0.3 s, so the four calls overlap and have to share one probe instead of
  // finding a finished result.
  flag("probe_slow");
  // Sized once and not grown afterwards, because the callbacks hold references to the elements.
  std::vector<std::promise<commands::Answer>> done(4);
  std::vector<std::future<commands::Answer>> answers;
  for (auto& d : done) answers.push_back(d.get_future());
  for (auto& d : done)
    commands::dispatch(ctx, "detect_encoders", json::object(),
                       [&d](commands::Answer a) { d.set_value(std::move(a)); });
  for (auto& a : answers) {
    auto got = a.get();
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.value, commands::Value::array({"h264_videotoolbox"}));
  }
  EXPECT_EQ(calls("probe"), 1);
  EXPECT_EQ(call("detect_encoders", json::object()).value,
            commands::Value::array({"h264_videotoolbox"}));
  EXPECT_EQ(calls("probe"), 1);
  EXPECT_EQ(log.count("Usable hardware encoders: [\"h264_videotoolbox\"]"), 1);
}

TEST_F(FakeFFmpeg, ProbeArgumentsAndAnUnusableEncoder) {
  flag("probe_fail");
  // An encoder that fails its probe is left out of the list; the command itself still succeeds.
  EXPECT_EQ(call("detect_encoders", json::object()).value, commands::Value::array());
  auto lines = file_lines(work.bin() / "calls.log");
  ASSERT_EQ(lines.size(), 1u);
  // The fake recognises a probe by "-frames:v 5". If the probe arguments change, the pattern in
  // the script has to change with them, or probes would be logged and answered as jobs.
  EXPECT_EQ(lines[0],
            "probe -hide_banner -loglevel error -f lavfi -i color=c=black:s=320x240:r=30 -frames:v "
            "5 -c:v "
            "h264_videotoolbox -b:v 8000000 -pix_fmt nv12 -f null -");
  // The script prints two error lines, and the last one is given as the reason.
  EXPECT_TRUE(
      log.has(spdlog::level::info,
              "Encoder h264_videotoolbox is not usable: Unknown encoder 'h264_videotoolbox'"));
  EXPECT_EQ(log.count("Usable hardware encoders: []"), 1);
}

TEST_F(FakeFFmpeg, HangingProbeIsKilledAtTheBound) {
  flag("probe_hang");
  // Far below the script's 30 s sleep, so the test ends quickly and only the bound can have ended
  // the probe.
  set_probe_bound(300ms);
  EXPECT_EQ(call("detect_encoders", json::object()).value, commands::Value::array());
  EXPECT_TRUE(log.has(spdlog::level::warn, "Probing encoder h264_videotoolbox timed out"));
  // The script may be killed before it has written its pid, so the file is optional. It is written
  // under another name and then renamed, so a pid is never read half written.
  if (auto pid = testing::written_pid(work.bin() / "probe.pid")) {
    EXPECT_FALSE(testing::process_exists(*pid));
  }
  // The child is called ffmpeg until exec turns it into sleep, so both names are looked for.
  EXPECT_TRUE(testing::children_named("sleep").empty());
  EXPECT_TRUE(testing::children_named("ffmpeg").empty());
}

TEST_F(FakeFFmpeg, ProbeThatCannotStart) {
  ::chmod((work.bin() / "ffmpeg").c_str(), 0644);
  testing::ScopedEnv only_ours("PATH", work.bin().c_str());
  // Calls the probe itself rather than the command: a probe that cannot start answers false and
  // logs a warning instead of raising an error.
  EXPECT_FALSE(run_sync(probe_encoder("h264_videotoolbox")));
  EXPECT_TRUE(
      log.has(spdlog::level::warn,
              "Failed to probe encoder h264_videotoolbox: Permission denied (os error 13)"));
}

// ---- With the real FFmpeg ------------------------------------------------------------------

class RealFFmpeg : public FakeFFmpeg {
 protected:
  // The base puts the fake in place first, and the links then replace it. In the other order the
  // fake would overwrite the real tool.
  void SetUp() override {
    FakeFFmpeg::SetUp();
    work.link_real("ffmpeg");
    work.link_real("ffprobe");
  }
  // `duration` is what progress is measured against and should match the clip. No encoder is
  // named, so these jobs run on libx264.
  json request_for(const fs::path& clip, const fs::path& out, double duration) const {
    return {{"video",
             {{"path", clip.string()},
              {"streams", {{{"codec_type", "video"}, {"coded_width", 64}, {"coded_height", 48}}}},
              {"format", {{"duration", duration}}}}},
            {"isPreview", false},
            {"outputPath", out.string()},
            {"options", json::object()}};
  }
  // A long clip made cheaply: two seconds encoded, then looped by stream copy.
  fs::path long_clip() {
    // The first pass plus 299 repeats of two seconds make 600 s, the duration the tests pass with
    // this clip. Encoding that much takes long enough for a test to stop or kill the job midway.
    fs::path shortc = work.scratch("short.mp4"), longc = work.scratch("long.mp4");
    testing::make_clip(shortc, {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=2",
                                "-c:v", "libx264", "-preset", "ultrafast", "-g", "50"});
    testing::make_clip(longc, {"-stream_loop", "299", "-i", shortc.string(), "-c", "copy"});
    return longc;
  }
  std::future<commands::Answer> start(const json& args) {
    // Shared with the callback, so the promise outlives this function and, if a test gives up
    // early, the test body too.
    auto done = std::make_shared<std::promise<commands::Answer>>();
    auto f = done->get_future();
    commands::dispatch(ctx, "execute_ffmpeg", args,
                       [done](commands::Answer a) { done->set_value(std::move(a)); });
    return f;
  }
  void TearDown() override {
    // A test that ended all jobs may leave through a failed assertion before it resumes them;
    // without this, later tests could start none.
    resume_jobs();
    FakeFFmpeg::TearDown();
  }
  // Waits until FFmpeg has written into `p`: its job is under way. A loaded machine may take
  // a while to get the first frames through the encoder.
  static bool writing(const fs::path& p) {
    return testing::eventually(
        [&p] {
          // The file does not exist until FFmpeg opens it; the error code form makes that a "not
          // yet" instead of an exception.
          std::error_code ec;
          auto n = fs::file_size(p, ec);
          return !ec && n > 0;
        },
        std::chrono::seconds(60));
  }
  static std::string removed(const fs::path& p) {
    return "Removed unfinished output \"" + p.string() + "\"";
  }
  // A finished output, made by a job of its own; answers its size.
  std::uintmax_t finished_output(const fs::path& out) {
    // Goes through the command like any other job, so its output has been under the runner's care
    // and must have been released on success. Tests then check that a later stop or exit leaves it
    // alone.
    fs::path clip = work.scratch("finished-src.mp4");
    testing::make_clip(clip, {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=1", "-c:v",
                              "libx264", "-preset", "ultrafast"});
    json r = execute({{"requestData", request_for(clip, out, 1)}});
    EXPECT_EQ(r["code"], 0) << r["stderr"];
    return fs::file_size(out);
  }
  static bool plays(const fs::path& p) {
    return !run_sync(probe_video(p.string(), p.filename().string())).corrupted;
  }
};

TEST_F(RealFFmpeg, JobSendsThrottledProgressAndWritesTheFile) {
  fs::path clip = work.scratch("clip.mp4"), out = work.scratch("out.mp4");
  testing::make_clip(clip, {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=20", "-c:v",
                            "libx264", "-preset", "ultrafast"});
  json r = execute({{"requestData", request_for(clip, out, 20)}, {"jobId", "job-1"}});
  EXPECT_EQ(r["code"], 0) << r["stderr"];
  EXPECT_EQ(r["encoder"], "libx264");
  EXPECT_EQ(r["stopped"], false);
  // FFmpeg writes its stream information to stderr even when it succeeds, so text there is no sign
  // of a failure.
  EXPECT_FALSE(r["stderr"].get<std::string>().empty());
  EXPECT_GT(fs::file_size(out), 0u);

  auto all = events.all();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().payload["progress"], 1.0);
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].payload["jobId"], "job-1");
    double p = all[i].payload["progress"];
    EXPECT_GE(p, 0.0);
    EXPECT_LE(p, 1.0);
    // Leaves out the pair with the last event, which ignores the 300 ms window.
    if (i > 0 && i + 1 < all.size()) {
      EXPECT_GE(all[i].at - all[i - 1].at, 300ms);
    }
  }
  auto info = run_sync(probe_video(out.string(), "out.mp4"));
  EXPECT_FALSE(info.corrupted) << info.error_message;
  EXPECT_EQ(info.fps, 25u);
}

// FFmpeg is given local files and nothing else: no path is read as an option, a protocol or
// a URL, and a job succeeds only with its file written under the exact name it was given.
TEST_F(RealFFmpeg, PathsNameLocalFilesOnly) {
  const fs::path dir = work.scratch("here");
  fs::create_directories(dir);
  const fs::path clip = dir / "clip.mp4";
  testing::make_clip(clip, {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=1", "-c:v",
                            "libx264", "-preset", "ultrafast"});
  // A colon could be taken for a protocol prefix, %d for a numbered file pattern, and quotes and
  // blanks for syntax; the name has to come through unchanged.
  const fs::path odd_source = dir / "in: 50%d it's \"q\".mp4";
  fs::copy_file(clip, odd_source);
  // Together with clip.mp4 this makes both parts of "concat:clip.mp4|b" exist, so its refusal
  // cannot be put down to a missing file.
  testing::write_file(dir / "b", "");
  const testing::InFolder here(dir);

  struct Case {
    std::string source, output;
    std::string error;  // the command's error; empty: it answers a result
    bool made;          // the result is a success with `output` written
  };
  // The message names which side was refused and repeats the path as it was given.
  const auto refused = [](const std::string& what, const std::string& p) {
    return "The " + what + " path is not a local file path: \"" + p + "\"";
  };
  const std::string src = clip.string();
  const std::vector<Case> cases = {
      {src, "-version.mp4", "", true},
      {src, (dir / "a:b.mp4").string(), "", true},
      {src, (dir / "50%d %s.mp4").string(), "", true},
      {src, (dir / "it's \"q\".mp4").string(), "", true},
      {odd_source.string(), (dir / "from odd.mp4").string(), "", true},
      // No container for a name without extension: FFmpeg fails, it does not print its version.
      {src, "-version", "", false},
      {src, "pipe:1", refused("output", "pipe:1"), false},
      {src, "concat:a|b", refused("output", "concat:a|b"), false},
      {src, "http://127.0.0.1:1/x.mp4", refused("output", "http://127.0.0.1:1/x.mp4"), false},
      {"concat:clip.mp4|b", (dir / "c.mp4").string(), refused("source", "concat:clip.mp4|b"),
       false},
      {"http://127.0.0.1:1/x.mp4", (dir / "d.mp4").string(),
       refused("source", "http://127.0.0.1:1/x.mp4"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.output);
    auto a = call("execute_ffmpeg", {{"requestData", request_for(c.source, c.output, 1)}});
    // Refused paths end the command with an error, so there is no result to look at.
    if (!c.error.empty()) {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.error, c.error);
      continue;
    }
    ASSERT_TRUE(a.ok) << a.error;
    const json r = json::parse(a.value.dump());
    const std::string err = r["stderr"];
    // The version text would show that "-version" had been read as an option and not as a file
    // name.
    EXPECT_EQ(err.find("ffmpeg version"), std::string::npos) << err;
    if (c.made) {
      EXPECT_EQ(r["code"], 0) << err;
      // The absolute form keeps the name from beginning with a dash when it is handed to the
      // probe.
      EXPECT_TRUE(plays(fs::absolute(c.output))) << c.output;
    } else {
      EXPECT_NE(r["code"], 0);
      EXPECT_FALSE(fs::exists(c.output));
    }
  }
}

TEST_F(RealFFmpeg, StopEndsARunningBatchAndLaterJobsOfIt) {
  fs::path clip = long_clip();
  const std::uint64_t token = call("ffmpeg_batch_token", json::object()).value;
  std::vector<std::future<commands::Answer>> jobs;
  for (int i = 0; i < 3; ++i)
    jobs.push_back(start(
        {{"requestData", request_for(clip, work.scratch("out" + std::to_string(i) + ".mp4"), 600)},
         {"jobId", "j" + std::to_string(i)},
         {"batchToken", token}}));
  ASSERT_TRUE(testing::eventually([] { return running_ffmpeg().size() == 3; })) << log.dump();
  // Copied before the stop, because the running set is empty afterwards and the pids are needed to
  // check that the processes are gone.
  auto pids = running_ffmpeg();

  auto stop = call("stop_ffmpeg", json::object());
  ASSERT_TRUE(stop.ok);
  EXPECT_TRUE(stop.value.is_null());
  for (auto& j : jobs) {
    auto a = j.get();
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value["code"], -1);
    EXPECT_EQ(a.value["stopped"], true);
  }
  EXPECT_TRUE(testing::children_named("ffmpeg").empty());
  for (auto pid : pids) EXPECT_FALSE(testing::process_exists(int(pid)));
  EXPECT_TRUE(running_ffmpeg().empty());
  EXPECT_EQ(log.count("FFmpeg stopped by the user"), 3);
  EXPECT_TRUE(pending().failures.empty());
  // One stop advances the token by one, however many jobs it ended.
  EXPECT_EQ(call("ffmpeg_batch_token", json::object()).value, token + 1);

  // A job of the stopped batch that had not started yet.
  fs::path late = work.scratch("late.mp4");
  // The token is the one from before the stop, so the job is refused although nothing is running
  // any more.
  auto a =
      start(
          {{"requestData", request_for(clip, late, 600)}, {"jobId", "late"}, {"batchToken", token}})
          .get();
  EXPECT_EQ(json::parse(a.value.dump()), json({{"code", -1},
                                               {"stdout", ""},
                                               {"stderr", ""},
                                               {"encoder", "libx264"},
                                               {"stopped", true}}));
  EXPECT_FALSE(fs::exists(late));
  EXPECT_TRUE(events.progress_of("late").empty());
  EXPECT_TRUE(testing::children_named("ffmpeg").empty());
}

TEST_F(RealFFmpeg, JobStartedJustAfterAStopKillsItsOwnChild) {
  fs::path clip = long_clip();
  // Atomic because the hook may run on another thread than the test.
  std::atomic<std::uint32_t> started{0};
  // The stop lands after this job's start check and before its child is tracked, so the
  // stop's copy of the running set misses the child.
  after_spawn = [&started](std::uint32_t pid) {
    started = pid;
    stop_ffmpeg();
  };
  // The stop has already advanced the token when the job goes on, so the job must look at it again
  // after tracking its child and do the kill that the stop could not.
  json r = execute({{"requestData", request_for(clip, work.scratch("out.mp4"), 600)}});
  EXPECT_EQ(r["code"], -1);
  EXPECT_EQ(r["stopped"], true);
  ASSERT_NE(started.load(), 0u);
  // Exactly one kill is logged: the stop found nothing to kill, and the job ended its own child.
  EXPECT_EQ(log.count("Stopped ffmpeg pid " + std::to_string(started.load())), 1);
  EXPECT_FALSE(testing::process_exists(int(started.load())));
  EXPECT_TRUE(testing::children_named("ffmpeg").empty());
}

// ---- Unfinished outputs --------------------------------------------------------------------

TEST_F(RealFFmpeg, StoppedJobsLeaveNoFileWhereThereWasNone) {
  fs::path clip = long_clip();
  fs::path finished = work.scratch("finished.mp4");
  const auto finished_size = finished_output(finished);
  const std::uint64_t token = call("ffmpeg_batch_token", json::object()).value;

  fs::path fresh = work.scratch("fresh.mp4"), earlier = work.scratch("earlier.mp4");
  fs::path preview = work.scratch("preview_clip.mp4");
  // A file that was at the output path before the job belongs to the user and is not removed,
  // whatever the job did to its contents.
  testing::write_file(earlier, "there before the job");
  json preview_request = request_for(clip, preview, 600);
  preview_request["isPreview"] = true;
  std::vector<std::future<commands::Answer>> jobs;
  jobs.push_back(start(
      {{"requestData", request_for(clip, fresh, 600)}, {"jobId", "a"}, {"batchToken", token}}));
  jobs.push_back(start(
      {{"requestData", request_for(clip, earlier, 600)}, {"jobId", "b"}, {"batchToken", token}}));
  jobs.push_back(start({{"requestData", preview_request}, {"batchToken", token}}));
  // Waits for real output, because a file that was never created would pass the later checks
  // without any removal. `earlier` is not waited for in this way: it has content from the start,
  // so the wait would prove nothing.
  ASSERT_TRUE(writing(fresh)) << log.dump();
  ASSERT_TRUE(writing(preview)) << log.dump();
  ASSERT_TRUE(testing::eventually([] { return running_ffmpeg().size() == 3; }));

  ASSERT_TRUE(call("stop_ffmpeg", json::object()).ok);
  for (auto& j : jobs) {
    auto a = j.get();
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value["stopped"], true);
  }
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_FALSE(fs::exists(preview));
  EXPECT_TRUE(fs::exists(earlier));
  EXPECT_EQ(log.count(removed(fresh)), 1);
  EXPECT_EQ(log.count(removed(preview)), 1);
  EXPECT_EQ(log.count(removed(earlier)), 0);
  EXPECT_EQ(fs::file_size(finished), finished_size);
  EXPECT_TRUE(plays(finished));
  // Ended jobs must also leave the list of unfinished outputs, or a later cleanup could delete a
  // file made at the same path since.
  EXPECT_TRUE(unfinished_outputs().empty());
}

TEST_F(RealFFmpeg, FailedAndKilledJobsLeaveNoFileWhereThereWasNone) {
  // FFmpeg creates the output, then libx264 refuses the odd picture size.
  fs::path odd = work.scratch("odd.mkv");
  // ffv1 stores the odd 65x49 size that libx264 refuses for yuv420p, so the source is valid and
  // the failure comes only from the job's own encoder.
  testing::make_clip(odd, {"-f", "lavfi", "-i", "testsrc=size=65x49:rate=25:duration=1", "-pix_fmt",
                           "yuv420p", "-c:v", "ffv1"});
  fs::path clip = long_clip();
  struct Case {
    const char* name;
    bool there_before;
    bool killed;  // ended by a signal from outside instead of failing
  };
  const Case cases[] = {
      {"refused by the encoder", false, false},
      {"refused by the encoder, file there before", true, false},
      {"killed", false, true},
      {"killed, file there before", true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path out = work.scratch("out" + std::to_string(n++) + ".mp4");
    if (c.there_before) testing::write_file(out, "there before the job");
    json r;
    if (c.killed) {
      auto job = start({{"requestData", request_for(clip, out, 600)}});
      ASSERT_TRUE(testing::eventually([] { return running_ffmpeg().size() == 1; }));
      // With an older file in place the size is above zero from the start, so the wait would say
      // nothing about the job.
      if (!c.there_before) {
        ASSERT_TRUE(writing(out));
      }
      // Sent past stop_ffmpeg, so the batch token stays as it is and the job counts as failed, not
      // stopped. The file is removed all the same.
      ASSERT_EQ(::kill(static_cast<pid_t>(running_ffmpeg()[0]), SIGKILL), 0);
      auto a = job.get();
      ASSERT_TRUE(a.ok) << a.error;
      r = json::parse(a.value.dump());
      EXPECT_EQ(r["code"], -1);
    } else {
      r = execute({{"requestData", request_for(odd, out, 1)}});
      EXPECT_EQ(r["code"], 1);
      EXPECT_NE(r["stderr"].get<std::string>().find("width not divisible by 2 (65x49)"),
                std::string::npos)
          << r["stderr"];
    }
    EXPECT_EQ(r["stopped"], false);
    EXPECT_EQ(fs::exists(out), c.there_before);
    EXPECT_EQ(log.count(removed(out)), c.there_before ? 0 : 1);
  }
  EXPECT_TRUE(unfinished_outputs().empty());
}

TEST_F(RealFFmpeg, FailureToRemoveIsLoggedAndTheAnswerStands) {
  fs::path odd = work.scratch("odd.mkv");
  testing::make_clip(odd, {"-f", "lavfi", "-i", "testsrc=size=65x49:rate=25:duration=1", "-pix_fmt",
                           "yuv420p", "-c:v", "ffv1"});
  fs::path out = work.scratch("out.mp4");
  // Once FFmpeg has made the file and failed, a folder takes its place, which unlink refuses.
  after_spawn = [&out](std::uint32_t pid) {
    auto ended = [pid] {
      // Field three of this Linux file is the process state, and Z means ended but not yet reaped.
      // The runner is still held in the hook, so the state stays visible for as long as the test
      // needs it.
      std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
      // The name before the state stands in parentheses and may itself contain some, so the last
      // closing one is searched for.
      auto close = stat.rfind(')');
      return close != std::string::npos && stat.compare(close + 1, 3, " Z ") == 0;
    };
    ASSERT_TRUE(testing::eventually(ended));
    ASSERT_TRUE(fs::exists(out));
    // The swap has to come after FFmpeg has ended, or it could still write to the path, and before
    // the runner cleans up.
    fs::remove(out);
    fs::create_directories(out / "inside");
  };
  json r = execute({{"requestData", request_for(odd, out, 1)}});
  after_spawn = nullptr;
  // The failed removal is only logged; the answer still describes what FFmpeg did.
  EXPECT_EQ(r["code"], 1);
  EXPECT_EQ(r["stopped"], false);
  EXPECT_TRUE(fs::is_directory(out / "inside"));
  EXPECT_TRUE(log.has(spdlog::level::err, "Failed to remove unfinished output \"" + out.string() +
                                              "\": Is a directory (os error 21)"))
      << log.dump();
}

// The program's exit: the job tasks may never run again once the main loop has ended.
TEST_F(RealFFmpeg, ExitRemovesTheOutputsOfRunningJobsBeforeItReturns) {
  fs::path clip = long_clip();
  fs::path finished = work.scratch("finished.mp4");
  const auto finished_size = finished_output(finished);
  fs::path one = work.scratch("one.mp4"), two = work.scratch("two.mp4"),
           earlier = work.scratch("earlier.mp4");
  testing::write_file(earlier, "there before the job");
  std::vector<std::future<commands::Answer>> jobs;
  for (const auto& out : {one, two, earlier})
    jobs.push_back(start({{"requestData", request_for(clip, out, 600)}}));
  ASSERT_TRUE(writing(one));
  ASSERT_TRUE(writing(two));
  ASSERT_TRUE(testing::eventually([] { return running_ffmpeg().size() == 3; }));

  // Every worker of the runtime held, so no job task can clean up after itself.
  const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<unsigned> held{0};
  for (unsigned i = 0; i < workers; ++i)
    asio::post(runtime::io(), [released, &held] {
      ++held;
      released.wait();
    });
  // A held worker cannot take a second handler, so reaching the full count means that this many
  // threads are blocked at the same time.
  ASSERT_TRUE(testing::eventually([&held, workers] { return held.load() == workers; }));

  // Runs on the test's own thread with all workers blocked, so the files can only be gone if this
  // call has removed them itself before returning.
  end_jobs_for_exit(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(one));
  EXPECT_FALSE(fs::exists(two));
  EXPECT_TRUE(fs::exists(earlier));
  EXPECT_EQ(fs::file_size(finished), finished_size);
  // The job tasks need a worker to finish, so the answers below would never arrive without this.
  release.set_value();

  for (auto& j : jobs) {
    auto a = j.get();
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value["stopped"], true);
  }
  EXPECT_TRUE(testing::children_named("ffmpeg").empty());
  EXPECT_TRUE(plays(finished));
  // Nothing starts while the program ends, not even a job of the current batch.
  fs::path late = work.scratch("late.mp4");
  // Carries no batch token and so belongs to the current batch; it is refused because of the exit,
  // not because of an old token.
  auto a = start({{"requestData", request_for(clip, late, 600)}}).get();
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(json::parse(a.value.dump()), json({{"code", -1},
                                               {"stdout", ""},
                                               {"stderr", ""},
                                               {"encoder", "libx264"},
                                               {"stopped", true}}));
  EXPECT_FALSE(fs::exists(late));

  // A process that goes on after all runs jobs again.
  resume_jobs();
  fs::path again = work.scratch("again.mp4");
  // A job that runs to its end with a file shows that resuming lifts the refusal completely.
  EXPECT_GT(finished_output(again), 0u);
}

// VideoToolbox is an Apple framework, so an FFmpeg on Linux does not know the encoder. The real
// tool's message is the same one the fake prints, which ties the fake's probe failure to real
// behaviour.
TEST_F(RealFFmpeg, DetectionWithoutVideoToolbox) {
  EXPECT_EQ(call("detect_encoders", json::object()).value, commands::Value::array());
  EXPECT_TRUE(
      log.has(spdlog::level::info,
              "Encoder h264_videotoolbox is not usable: Unknown encoder 'h264_videotoolbox'"))
      << log.dump();
}

}  // namespace
}  // namespace kestrune::ffmpeg_runner
