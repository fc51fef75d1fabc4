// Usage and failure counters: the failure text rules, scrubbing, counting and its limits,
// the file format with its strict reader, the opt-out and concurrent recording.
#include <sys/stat.h>

#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "runner_support.hpp"
#include "storage.hpp"
#include "support/fifo_guard.hpp"
#include "telemetry.hpp"

namespace kestrune::telemetry {
namespace {
namespace fs = std::filesystem;
// Each table keeps at most 2000 rows (written out, so a changed constant in the code fails).
constexpr std::size_t kRowCap = 2000;

// Counts copies of the text, not bytes: 400 copies of a two-byte character give 800 bytes. Zero or
// a negative number gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Each row follows one error output through four results: the line chosen as most telling, the
// kind of failure, the fingerprint that groups equal failures, and the sample kept for reading.
// The line stays as written apart from its outer white space, the sample has paths replaced, and
// the fingerprint also loses whatever differs between runs, such as numbers and addresses.
TEST(FailureText, ChoosesClassifiesAndFingerprints) {
  struct Case {
    const char* encoder;
    std::string text;
    std::string line, kind, fingerprint, sample;
  };
  // The wanted line is neither the first nor the last: the input description and the closing
  // "Conversion failed!" are passed over for the one that reports the error.
  const std::string vt_text =
      "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from '/tmp/in/clip 01.mp4':\n"
      "  Duration: 00:00:12.50, start: 0.000000, bitrate: 1250 kb/s\n"
      "[h264_videotoolbox @ 0x5f3c20] Error: cannot open encoder (-12903)\n"
      "Conversion failed!\n";
  // Line and sample keep the address 0x5f3c20. The fingerprint drops it and turns 12903 into <n>,
  // so the same error in another run lands in the same group.
  const std::string vt_line = "[h264_videotoolbox @ 0x5f3c20] Error: cannot open encoder (-12903)";
  // The quoted path contains a space and is still replaced as a whole, with its quotes. The kind
  // is device although libx264 is a software encoder, because the permission text decides it.
  const std::string denied =
      "[out#0/mp4 @ 0x5f3c20] Error opening output \"/Volumes/Data/out/v 3.mp4\": Permission "
      "denied";
  // With the nine characters of "libx264: " in front, the space after the 150 x is the 160th
  // character. The cut at 160 would end in that space, so the expected fingerprint has 159
  // characters and none of the y.
  const std::string long_line = repeat("x", 150) + " " + repeat("y", 10);
  // The kind depends on the encoder as well as the text: "Resource temporarily unavailable" is a
  // crash with libx264 but device with h264_nvenc. Empty output behaves alike, giving other for
  // libx264 and device for h264_videotoolbox.
  const Case cases[] = {
      {"libx264", "", "no error output", "other", "libx264: no error output", "no error output"},
      {"h264_videotoolbox", " \n\t\r\n \n", "no error output", "device",
       "h264_videotoolbox: no error output", "no error output"},
      {"libx264", "Conversion failed!", "Conversion failed!", "other",
       "libx264: Conversion failed!", "Conversion failed!"},
      {"h264_videotoolbox", vt_text, vt_line, "device",
       "h264_videotoolbox: [h264_videotoolbox] Error: cannot open encoder (-<n>)", vt_line},
      {"libx264", "Error opening input file /tmp/in/clip.mp4.\nsecond line",
       "Error opening input file /tmp/in/clip.mp4.", "material",
       "libx264: Error opening input file <path>", "Error opening input file <path>"},
      {"libx264",
       "frame=   10 fps=0.0 q=0.0 size=0kB\n[libx264 @ 0x5f3c20] height not divisible by 2 "
       "(1080x1921)\n",
       "[libx264 @ 0x5f3c20] height not divisible by 2 (1080x1921)", "other",
       "libx264: [libx264] height not divisible by <n> (<n>x<n>)",
       "[libx264 @ 0x5f3c20] height not divisible by 2 (1080x1921)"},
      {"libx264", denied, denied, "device",
       "libx264: [out#<n>/mp4] Error opening output <path>: Permission denied",
       "[out#0/mp4 @ 0x5f3c20] Error opening output <path>: Permission denied"},
      {"libx264", "Failed to execute FFmpeg: Resource temporarily unavailable (os error 35)",
       "Failed to execute FFmpeg: Resource temporarily unavailable (os error 35)", "crash",
       "libx264: Failed to execute FFmpeg: Resource temporarily unavailable (os error <n>)",
       "Failed to execute FFmpeg: Resource temporarily unavailable (os error 35)"},
      {"libx264", "Failed to execute FFmpeg: Permission denied (os error 13)",
       "Failed to execute FFmpeg: Permission denied (os error 13)", "device",
       "libx264: Failed to execute FFmpeg: Permission denied (os error <n>)",
       "Failed to execute FFmpeg: Permission denied (os error 13)"},
      {"h264_nvenc", "Failed to execute FFmpeg: Resource temporarily unavailable (os error 35)",
       "Failed to execute FFmpeg: Resource temporarily unavailable (os error 35)", "device",
       "h264_nvenc: Failed to execute FFmpeg: Resource temporarily unavailable (os error <n>)",
       "Failed to execute FFmpeg: Resource temporarily unavailable (os error 35)"},
      {"libx264", "To ignore this, add a trailing '?' to the map.",
       "To ignore this, add a trailing '?' to the map.", "other",
       "libx264: To ignore this, add a trailing ? to the map.",
       "To ignore this, add a trailing '?' to the map."},
      // Hex runs between non-word characters go; digits inside words stay.
      {"libx264", "Error in h264 mp4 stream: token deadbeef12 at 3.5.1",
       "Error in h264 mp4 stream: token deadbeef12 at 3.5.1", "other",
       "libx264: Error in h264 mp4 stream: token <id> at <n>",
       "Error in h264 mp4 stream: token deadbeef12 at 3.5.1"},
      // "Conversion failed" lines are passed over even though they hold a word.
      {"libx264", "Conversion failed: invalid\nsomething else", "something else", "other",
       "libx264: something else", "something else"},
      {"libx264", "warning\r\nCould not find codec parameters for stream 0\r\n",
       "Could not find codec parameters for stream 0", "material",
       "libx264: Could not find codec parameters for stream <n>",
       "Could not find codec parameters for stream 0"},
      {"libx264", "moov atom NOT FOUND", "moov atom NOT FOUND", "material",
       "libx264: moov atom NOT FOUND", "moov atom NOT FOUND"},
      {"libx264", "malloc: Out of memory", "malloc: Out of memory", "device",
       "libx264: malloc: Out of memory", "malloc: Out of memory"},
      // Unicode white space: trimmed from lines, one space each in the fingerprint.
      {"libx264", "\u3000Error:\u00a0bad\u2003value\u3000\n", "Error:\u00a0bad\u2003value", "other",
       "libx264: Error: bad value", "Error:\u00a0bad\u2003value"},
      {"libx264", "Error: caf\u00e9 \"x\" `y`", "Error: caf\u00e9 \"x\" `y`", "other",
       "libx264: Error: caf x y", "Error: caf\u00e9 \"x\" `y`"},
      {"libx264", long_line, long_line, "other", "libx264: " + repeat("x", 150), long_line},
  };
  for (const auto& c : cases) {
    FailureText f = describe_failure(c.encoder, c.text);
    EXPECT_EQ(f.line, c.line) << c.text;
    EXPECT_EQ(f.kind, c.kind) << c.text;
    EXPECT_EQ(f.fingerprint, c.fingerprint) << c.text;
    EXPECT_EQ(f.sample, c.sample) << c.text;
    // Checked for every row, so a new case cannot exceed the length limit unnoticed. The size is
    // in bytes.
    EXPECT_LE(f.fingerprint.size(), 160u);
  }
}

// The limit counts characters, not bytes: "Error " takes 6 of the 300, which leaves 294 two-byte
// characters, 594 bytes in all. A cut by bytes would keep far fewer of them.
TEST(FailureText, SampleKeepsThreeHundredCharacters) {
  FailureText f = describe_failure("libx264", "Error " + repeat("\u00e9", 400));
  EXPECT_EQ(f.sample, "Error " + repeat("\u00e9", 294));
  // Invalid UTF-8 is repaired before any of the text work.
  EXPECT_EQ(describe_failure("libx264", "Error \xff here").sample, "Error \uFFFD here");
}

// Replaces web addresses, mail addresses and paths with placeholders and leaves the other words
// alone, so a message stays readable without naming a user's files.
TEST(Scrub, PathsUrlsAndAddresses) {
  struct Case {
    const char* in;
    const char* out;
  };
  // An unquoted path may contain spaces, so it runs on and takes the words after it: "open
  // C:\Users\me\v.mp4 failed" becomes "open <path>". A colon ends it, and quotes limit it to what
  // they enclose. A path from the root needs a second slash, so "/single slash" stays, and "a/b/c"
  // stays because it starts inside a word.
  const Case cases[] = {
      {"see https://example.com/a?b=1 now", "see <url> now"},
      {"at http://h/a/b", "at <url>"},
      {"mail a.b+c@example.co.uk please", "mail <email> please"},
      {"open C:\\Users\\me\\v.mp4 failed", "open <path>"},
      {"open 'C:\\x' failed", "open <path> failed"},
      {"load \"a/b\" and 'plain'", "load <path> and 'plain'"},
      {"/usr/lib/x.so: cannot open", "<path>: cannot open"},
      {"file=(/a/b c) x=/d/e/f", "file=(<path>"},
      {"in /a/b: bad", "in <path>: bad"},
      {"only /single slash", "only /single slash"},
      {"rel a/b/c stays", "rel a/b/c stays"},
      {"tab\t/a/b", "tab\t<path>"},
      {"ideographic\u3000/a/b", "ideographic\u3000<path>"},   // Unicode \s
      {"see http://x.y/z\u3000next", "see <url>\u3000next"},  // Unicode \S stops at it
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub(c.in), c.out) << c.in;
}

// Checks the shape first and then the value, against a date worked out here from the local time
// zone. Near midnight a date in UTC would put counts on a different day from the user's.
TEST(Today, LocalDate) {
  std::string d = today();
  EXPECT_TRUE(std::regex_match(d, std::regex(R"(\d{4}-\d{2}-\d{2})"))) << d;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The date takes ten characters and a terminating zero, so 16 bytes are enough.
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  EXPECT_EQ(d, buf);
}

// The counters and the opt-out flag belong to the process, so they are reset before and after each
// test. The work directory is a member: it exists before SetUp and outlasts TearDown, and each
// test therefore starts without a counter file.
class Counters : public ::testing::Test {
 protected:
  void SetUp() override {
    OPT_OUT = false;
    forget_pending();
  }
  void TearDown() override {
    OPT_OUT = false;
    forget_pending();
  }
  // Returns a copy, so a test can look at the rows while recording goes on. After forget_pending
  // the rows come from the file again, which some tests use to check what was saved.
  static Pending snapshot() {
    return with_pending([](Pending& p) { return p; });
  }
  fs::path file() const { return work.work() / "data" / "telemetry.json"; }

  testing::WorkDir work;
};

// A row belongs to one date, category and feature, and rows keep the order in which they first
// appeared. Every event raises count; Success and Failure each raise one more counter, and None
// raises neither. The three calls for "generate" therefore give 3, 1, 1.
TEST_F(Counters, UsageRowsPerDayAndKey) {
  record_usage("video", "generate", Outcome::Success);
  record_usage("video", "generate", Outcome::Failure);
  record_usage("video", "generate", Outcome::None);
  record_usage("encoder", "libx264", Outcome::Success);
  // The same feature on another date opens a row of its own instead of adding to today's.
  record_usage_on("2000-01-02", "video", "generate", Outcome::Success);  // the next day
  const std::string d = today();
  EXPECT_EQ(snapshot().usage,
            (std::vector<UsageRow>{{d, "video", "generate", 3, 1, 1},
                                   {d, "encoder", "libx264", 1, 1, 0},
                                   {"2000-01-02", "video", "generate", 1, 1, 0}}));

  // A batch counts exactly what the same calls one by one would, a repeated key included.
  const UsageEvent batch[] = {{"video", "generate", Outcome::Success},
                              {"option", "zoom", Outcome::None},
                              {"option", "zoom", Outcome::None},
                              {"encoder", "libx264", Outcome::Failure}};
  // Known keys add to their rows: "generate" goes from 3, 1, 1 to 4, 2, 1. The new key "zoom" goes
  // to the end, and its second event must find the row that the first one just made, giving one
  // row with 2.
  record_usages(batch);
  // An empty batch is allowed and changes no row.
  record_usages({});
  EXPECT_EQ(snapshot().usage, (std::vector<UsageRow>{{d, "video", "generate", 4, 2, 1},
                                                     {d, "encoder", "libx264", 2, 1, 1},
                                                     {"2000-01-02", "video", "generate", 1, 1, 0},
                                                     {d, "option", "zoom", 2, 0, 0}}));
}

// Failures group by date, script, kind and fingerprint. The raw text is not part of the key, so
// two files that fail in the same way share a row.
TEST_F(Counters, FailureRowsGroupByFingerprint) {
  record_failure("generate", "libx264", "Error opening input file /a/b/one.mp4", false);
  // Another path and an additional line give the same fingerprint, so this adds to the first row.
  // The true raises the retry count as well, which makes the row 2 and 1.
  record_failure("generate", "libx264", "Error opening input file /c/d/two.mp4\nmore", true);
  // Same text and encoder, but another script, hence a second row.
  record_failure("preview", "libx264", "Error opening input file /a/b/one.mp4", false);
  auto f = snapshot().failures;
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0],
            (FailureRow{today(), "generate", "material", "libx264: Error opening input file <path>",
                        "Error opening input file <path>", 2, 1}));
  EXPECT_EQ(f[1].script, "preview");
  EXPECT_EQ(f[1].count, 1);
  EXPECT_EQ(f[1].retry_count, 0);

  // Same key, different line: the newest sample wins.
  record_failure("generate", "h264_videotoolbox", "[h264_videotoolbox @ 0x1] Error 1", false);
  // The address and the number both vanish from the fingerprint, so the two messages share a row,
  // and the sample shows which of them was kept.
  record_failure("generate", "h264_videotoolbox", "[h264_videotoolbox @ 0x2] Error 2", false);
  f = snapshot().failures;
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[2].sample, "[h264_videotoolbox @ 0x2] Error 2");
  EXPECT_EQ(f[2].count, 2);
}

TEST_F(Counters, ListsStopGrowingAtTheLimit) {
  // Fills both lists in memory in one go; recording 2000 keys one by one would save the file each
  // time. The usage rows start at zero, so the sums checked at the end come from this test's calls
  // alone.
  with_pending([](Pending& p) {
    for (std::size_t i = 0; i < kRowCap; ++i) {
      p.usage.push_back({today(), "option", "f" + std::to_string(i), 0, 0, 0});
      p.failures.push_back({today(), "generate", "other", "fp" + std::to_string(i), "s", 1, 0});
    }
  });
  // Removes whatever file exists, so that finding one afterwards proves that the next call wrote
  // it.
  fs::remove(file());
  record_usage("option", "new", Outcome::None);
  EXPECT_TRUE(fs::exists(file()));  // rewritten although nothing was counted
  record_usage("option", "f7", Outcome::Success);
  // In a batch, a key that no longer fits is skipped and the known ones after it still count.
  const UsageEvent batch[] = {{"option", "newer", Outcome::None},
                              {"option", "f7", Outcome::Failure}};
  record_usages(batch);
  // The failure list is just as full, so a new fingerprint is dropped there too.
  record_failure("generate", "libx264", "brand new failure", false);
  Pending p = snapshot();
  EXPECT_EQ(p.usage.size(), kRowCap);
  // Row 7 belongs to "f7". It was counted once alone and once in the batch, after a key that did
  // not fit, which gives 2 with one success and one failure.
  EXPECT_EQ(p.usage[7].count, 2);
  EXPECT_EQ(p.usage[7].success_count, 1);
  EXPECT_EQ(p.usage[7].fail_count, 1);
  EXPECT_EQ(p.failures.size(), kRowCap);
}

TEST_F(Counters, FileIsCompactPrivateAndWrittenThroughATemporary) {
  record_usage("video", "generate", Outcome::Success);
  record_failure("generate", "libx264", "Invalid data \"x/\u00e9\"\n", true);
  std::string text = testing::read_file(file());
  const std::string d = today();
  // Comparing the whole text fixes the key order and the absence of spaces and of a final line
  // feed. The quoted text with a slash counts as a path, so neither it nor its é reaches the file.
  EXPECT_EQ(
      text,
      "{\"usage\":[{\"date\":\"" + d +
          "\",\"category\":\"video\",\"feature\":\"generate\",\"count\":1,\"success_count\":1,"
          "\"fail_count\":0}],\"failures\":[{\"date\":\"" +
          d +
          "\",\"script\":\"generate\",\"error_kind\":\"other\",\"fingerprint\":\"libx264: Invalid "
          "data "
          "<path>\",\"sample\":\"Invalid data <path>\",\"count\":1,\"retry_count\":1}]}");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits. What remains must be read and write for the owner and
  // nothing for others, because the samples come from the user's own work.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The temporary file was renamed to the final name, so nothing is left under its own.
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));

  // An old temporary file with a wide mode does not hand its mode on.
  testing::write_file(work.work() / "data" / "telemetry.json.tmp", "x");
  ::chmod((work.work() / "data" / "telemetry.json.tmp").c_str(), 0666);
  // Another recording saves again while the leftover is in the way. A mode given on opening
  // applies only to a new file, so reusing the leftover would carry 0666 over to the counter file.
  record_usage("video", "generate", Outcome::None);
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Strings are escaped the standard way; "/" and non-ASCII are written as they are.
  Pending p;
  // Combines the characters that need escaping: quote, backslash, line feed and a control
  // character. The count of -1 shows that writing does not check ranges.
  p.usage.push_back({"d", "c\"\\\n\x01", "a/\u00e9", -1, 0, 0});
  EXPECT_EQ(
      serialize(p),
      "{\"usage\":[{\"date\":\"d\",\"category\":\"c\\\"\\\\\\n\\u0001\",\"feature\":\"a/\u00e9\","
      "\"count\":-1,\"success_count\":0,\"fail_count\":0}],\"failures\":[]}");
  // Reading back what was written must give an equal value, so the writer and the strict reader
  // have to change together.
  EXPECT_EQ(parse_pending(serialize(p)), p);
}

// One bad part makes the whole file unreadable; no row is rescued. Unknown keys are ignored and a
// missing list counts as empty, but a missing field, a wrong type or a repeated key is refused.
TEST(PendingFile, StrictReading) {
  // A complete row that the cases build on. Some cut off its closing brace to append another
  // member, so the brace has to stay the last character.
  const std::string u =
      R"({"date":"d","category":"c","feature":"f","count":1,"success_count":0,"fail_count":0})";
  const std::string f =
      R"({"date":"d","script":"s","error_kind":"other","fingerprint":"x","sample":"y","count":2,"retry_count":1})";
  struct Case {
    std::string text;
    bool readable;
  };
  // Counts must be written as integers that fit 64 signed bits: 1.0 and "1" are refused,
  // 9223372036854775808 is one too large, and -9223372036854775808 is just the smallest value
  // allowed. White space around the object is fine, but a byte order mark before it or more text
  // after it is not.
  const Case cases[] = {
      {"{\"usage\":[" + u + "],\"failures\":[" + f + "]}", true},
      {" \t\r\n{\"failures\":[" + f + "],\"usage\":[" + u + "]} \n", true},
      {"{}", true},
      {"{\"usage\":[" + u + "]}", true},  // no failures: an empty list
      {"{\"usage\":[],\"failures\":[],\"other\":{\"a\":1}}", true},
      {"{\"usage\":[" + u.substr(0, u.size() - 1) + ",\"extra\":[1]}]}", true},
      {"{\"usage\":[" + u.substr(0, u.size() - 1) + ",\"count\":5}]}", false},  // a key twice
      {"{\"usage\":[],\"usage\":[]}", false},
      {"{\"failures\":[" +
           std::string(
               R"({"date":"d","script":"s","error_kind":"o","fingerprint":"x","count":1,"retry_count":0})") +
           "]}",
       false},  // no sample
      {R"({"usage":[{"date":"d","category":"c","feature":"f","count":"1","success_count":0,"fail_count":0}]})",
       false},
      {R"({"usage":[{"date":"d","category":"c","feature":"f","count":1.0,"success_count":0,"fail_count":0}]})",
       false},
      {R"({"usage":[{"date":"d","category":"c","feature":"f","count":9223372036854775808,"success_count":0,"fail_count":0}]})",
       false},
      {R"({"usage":[{"date":"d","category":"c","feature":"f","count":-9223372036854775808,"success_count":0,"fail_count":0}]})",
       true},
      {R"({"usage":[{"date":1,"category":"c","feature":"f","count":1,"success_count":0,"fail_count":0}]})",
       false},
      {R"({"usage":[["d","c","f",1,0,0]]})", false},
      {R"({"usage":{}})", false},
      {R"({"usage":null})", false},
      {"[]", false},
      {"{} x", false},
      {"{}{}", false},
      {"\xEF\xBB\xBF{}", false},
      {"", false},
      {"{\"usage\":[{\"date\":\"\xff\"}]}", false},
  };
  // Looks only at whether the text is readable; the content of one accepted text is compared
  // below.
  for (const auto& c : cases) EXPECT_EQ(parse_pending(c.text).has_value(), c.readable) << c.text;
  auto p = parse_pending("{\"usage\":[" + u + "]}");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->usage, (std::vector<UsageRow>{{"d", "c", "f", 1, 0, 0}}));
  EXPECT_TRUE(p->failures.empty());
}

// The first use loads the file, and from then on memory is the truth and each save overwrites the
// disk. Code that edits the file while the program runs would lose its changes.
TEST_F(Counters, FileIsReadOnceThenOnlyRewritten) {
  testing::write_file(
      file(),
      R"({"usage":[{"date":"2000-01-01","category":"video","feature":"generate","count":4,"success_count":4,"fail_count":0}]})");
  record_usage("video", "generate", Outcome::Success);
  // The loaded row keeps its 4, because the new count belongs to today and gets a row of its own
  // behind it.
  EXPECT_EQ(snapshot().usage.front().count, 4);
  EXPECT_EQ(snapshot().usage.size(), 2u);
  // Edits on disk are not seen any more.
  testing::write_file(file(), "{}");
  record_usage("video", "generate", Outcome::Success);
  EXPECT_EQ(snapshot().usage.size(), 2u);
  // Today's row reaches 2. Had the emptied file been read again, the old row would be gone and
  // this one would be back at 1.
  EXPECT_EQ(snapshot().usage[1].count, 2);
}

// The row lacks its success and failure counts, so the file cannot be read. Recording must go on
// regardless, and the next save puts a valid file in its place, with just the new row.
TEST_F(Counters, AnUnreadableFileStartsEmptyAndIsReplaced) {
  testing::write_file(file(), R"({"usage":[{"date":"d","category":"c","feature":"f","count":1}]})");
  record_usage("video", "generate", Outcome::None);
  auto p = parse_pending(testing::read_file(file()));
  ASSERT_TRUE(p);
  ASSERT_EQ(p->usage.size(), 1u);
  EXPECT_EQ(p->usage[0].feature, "generate");
}

// A FIFO at the counters' name reads as no counters at once (the recording job does not
// hang) and is left alone by the save, which renames its file over the name.
TEST_F(Counters, AFifoAtTheFileNameReadsAsEmptyWithoutWaiting) {
  testing::make_fifo(file());
  // Starts with a row, so the comparison with an empty value passes only if the load ran and
  // returned one.
  Pending loaded{{{"not", "loaded", "yet", 1, 0, 0}}, {}};
  // Opening a FIFO for reading normally waits for a writer, and none exists here. The load runs
  // under a guard so that a wait becomes a failed test.
  ASSERT_TRUE(testing::returns_without_waiting(file(), [&] { loaded = load_pending(); }));
  EXPECT_EQ(loaded, Pending{});
}

// The temporary file is made new: a link planted at its name receives nothing.
TEST_F(Counters, ALinkAtTheTemporaryNameIsReplacedNotFollowed) {
  const fs::path victim = work.work() / "victim";
  const fs::path tmp = work.work() / "data" / "telemetry.json.tmp";
  testing::write_file(victim, "victim");
  fs::create_directories(tmp.parent_path());
  fs::create_symlink(victim, tmp);
  record_usage("video", "generate", Outcome::Success);
  // Writing through the link would have put the counters into this file.
  EXPECT_EQ(testing::read_file(victim), "victim");
  // Asks about the name itself. A plain existence check follows links and would report on the
  // target instead.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
  auto p = parse_pending(testing::read_file(file()));
  ASSERT_TRUE(p);
  ASSERT_EQ(p->usage.size(), 1u);
  EXPECT_EQ(p->usage[0].feature, "generate");
  // Again without following links, so a link renamed into place would not pass as the counter
  // file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file())));
}

// Losing the disk must not cost a count or disturb the caller: the rows stay in memory, and each
// failed save leaves a message at debug level.
TEST_F(Counters, SaveFailureIsLoggedAndCountingGoesOn) {
  fs::remove_all(work.work() / "data");
  // A plain file takes the place of the data folder, so no save can succeed.
  testing::write_file(work.work() / "data", "a file where the folder should be");
  testing::LogCapture log;
  record_usage("video", "generate", Outcome::Success);
  record_usage("video", "generate", Outcome::Success);
  EXPECT_EQ(snapshot().usage.at(0).count, 2);
  // Both recordings try to save, so a failure does not switch later attempts off.
  EXPECT_GE(log.count_containing("[telemetry] failed to save counters: "), 2) << log.dump();
  for (const auto& l : log.lines())
    if (l.text.find("[telemetry]") != std::string::npos) {
      EXPECT_EQ(l.level, spdlog::level::debug);
    }
}

TEST_F(Counters, WithoutAWorkDirectoryCountersStayInMemory) {
  // Hides the fixture's work directory. The guards in this test are nested and end in reverse
  // order, each restoring what it found, so the fixture's value is back at the end.
  testing::ScopedEnv unset("APP_WORK_DIR", nullptr);
  EXPECT_FALSE(pending_path());
  record_usage("video", "generate", Outcome::Success);
  EXPECT_EQ(snapshot().usage.size(), 1u);
  // The path is built from the fixture and not from the variable, so it still names the place
  // where a file would have appeared.
  EXPECT_FALSE(fs::exists(file()));
  // The byte 0xff cannot occur in UTF-8; such a directory is treated like a missing one, and so is
  // the empty value below.
  testing::ScopedEnv bad("APP_WORK_DIR", "/tmp/\xff");
  EXPECT_FALSE(pending_path());
  testing::ScopedEnv empty("APP_WORK_DIR", "");
  EXPECT_FALSE(pending_path());
}

// With the flag set, all three recording functions must return before they reach shared state. The
// test holds the lock itself, so a call that tried to take it would get stuck and be noticed.
TEST_F(Counters, OptOutTouchesNeitherTheLockNorTheFile) {
  OPT_OUT = true;
  std::unique_lock held(detail::pending_mutex());
  // Needs a real second thread, as this one holds the lock.
  auto done = std::async(std::launch::async, [] {
    record_usage("video", "generate", Outcome::Success);
    const UsageEvent batch[] = {{"option", "zoom", Outcome::None}};
    record_usages(batch);
    record_failure("generate", "libx264", "Error", false);
  });
  // Recording returns although the lock is held by this thread.
  EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Must come before the snapshot, and also before the future goes away: its destructor waits for
  // the job, and a job stuck on the lock could not end until the lock is released. The check above
  // therefore lets the test go on when it fails.
  held.unlock();
  EXPECT_FALSE(fs::exists(file()));
  OPT_OUT = false;
  EXPECT_TRUE(snapshot().usage.empty());
}

// Nothing but the exact text "true" switches recording off; other case, a leading space or "1"
// does not. Reading returns the answer and also stores it in the shared flag.
TEST_F(Counters, OptOutFlagFromTheStateStore) {
  testing::LogCapture log;
  struct Case {
    const char* stored;  // null: no value
    bool off;
  };
  // The order matters: the row without a value must come before anything is stored, since stored
  // values remain.
  for (const Case& c : {Case{nullptr, false}, Case{"True", false}, Case{" true", false},
                        Case{"1", false}, Case{"true", true}}) {
    if (c.stored) storage::set_item("feature_usage_opt_out", c.stored);
    EXPECT_EQ(read_opt_out(), c.off) << (c.stored ? c.stored : "(none)");
    EXPECT_EQ(OPT_OUT.load(), c.off);
  }
  // Five reads, one of them with the switch on, so the message appears once and not for the
  // others.
  EXPECT_EQ(log.count("[telemetry] usage statistics are disabled by the user"), 1);
}

TEST_F(Counters, ConcurrentRecordingLosesNoCount) {
  // Keeps the counters in memory, which spares the test 8000 file writes and leaves the counting
  // itself under test.
  testing::ScopedEnv memory_only("APP_WORK_DIR", nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([t] {
      // Every thread counts 250 even and 250 odd, so 16 threads give 4000 per key and 8000 in all.
      // The thread number decides the outcome: the 8 odd threads add 500 successes each, 4000 in
      // total. One lost update would break a sum.
      for (int i = 0; i < 500; ++i)
        record_usage("option", i % 2 ? "odd" : "even", t % 2 ? Outcome::Success : Outcome::None);
    });
  for (auto& t : threads) t.join();
  auto usage = snapshot().usage;
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_EQ(usage[0].count + usage[1].count, 8000);
  EXPECT_EQ(usage[0].count, 4000);
  EXPECT_EQ(usage[0].success_count + usage[1].success_count, 4000);
}

TEST_F(Counters, ConcurrentRecordingWithTheFile) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 25; ++i)
        record_failure("generate", "libx264", "Error " + std::to_string(i), i % 5 == 0);
    });
  for (auto& t : threads) t.join();
  // Dropping the memory makes the next snapshot load the file. The last save must therefore hold
  // the counts of all threads, so an older state may not overwrite a newer one.
  forget_pending();  // read back what the last save wrote
  auto f = snapshot().failures;
  ASSERT_EQ(f.size(), 1u);  // numbers are not part of the fingerprint
  // 8 threads with 25 failures each make 200. Of every 25, the numbers 0, 5, 10, 15 and 20 are
  // retries, so the retry count is 8 times 5, or 40.
  EXPECT_EQ(f[0].count, 200);
  EXPECT_EQ(f[0].retry_count, 40);
}

}  // namespace
}  // namespace kestrune::telemetry
