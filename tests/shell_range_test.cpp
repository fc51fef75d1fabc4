/*
 * Table tests for the pure functions behind media replies: parsing a Range header against a file
 * size, writing the matching Content-Range value, and choosing a MIME type from a path. The parser
 * sorts a header into three outcomes, and content_range() takes its result together with the same
 * size. No files or sockets are involved.
 */
#include <gtest/gtest.h>

#include "shell/mime.hpp"
#include "shell/range.hpp"

namespace kestrune::shell {
namespace {

// Start and end are both inclusive, so a suffix of 100 in 1000 bytes runs from 1000 - 100 = 900 to
// 999. A well-formed range that selects no byte is Unsatisfiable, as with any range on an empty
// file, while a header that can't be understood falls back to Whole.
TEST(ParseRange, ServesOneRangeOrTheWholeFile) {
  using K = ByteRange::Kind;
  struct Case {
    const char* header;
    std::uint64_t size;
    K kind;
    std::uint64_t start, end;
  } cases[] = {
      {"bytes=0-99", 1000, K::Partial, 0, 99},
      {"bytes=10-19", 1000, K::Partial, 10, 19},
      {"bytes=500-", 1000, K::Partial, 500, 999},
      {"bytes=-100", 1000, K::Partial, 900, 999},
      {"bytes=-5000", 1000, K::Partial, 0, 999},       // suffix longer than the file
      {"bytes=990-5000", 1000, K::Partial, 990, 999},  // end clamped
      {"bytes=999-999", 1000, K::Partial, 999, 999},
      {" bytes=1-2 ", 1000, K::Partial, 1, 2},
      {"BYTES=1-2", 1000, K::Partial, 1, 2},
      {"bytes=1000-", 1000, K::Unsatisfiable, 0, 0},
      {"bytes=1000-1001", 1000, K::Unsatisfiable, 0, 0},
      {"bytes=-0", 1000, K::Unsatisfiable, 0, 0},
      {"bytes=0-", 0, K::Unsatisfiable, 0, 0},
      {"bytes=5-3", 1000, K::Whole, 0, 0},      // malformed: the whole file
      {"bytes=0-1,5-6", 1000, K::Whole, 0, 0},  // several ranges are not served
      {"items=0-1", 1000, K::Whole, 0, 0},
      {"bytes=a-b", 1000, K::Whole, 0, 0},
      {"bytes=-", 1000, K::Whole, 0, 0},
      {"bytes=99999999999999999999-", 1000, K::Whole, 0, 0},  // overflows
      {"", 1000, K::Whole, 0, 0},
  };
  for (const auto& c : cases) {
    ByteRange r = parse_range(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind) << c.header;
    // Start and end are compared for Partial only; the zeros in the other rows are fillers.
    if (c.kind == K::Partial) {
      EXPECT_EQ(r.start, c.start) << c.header;
      EXPECT_EQ(r.end, c.end) << c.header;
    }
  }
}

TEST(ParseRange, ContentRangeHeaders) {
  EXPECT_EQ(content_range(parse_range("bytes=10-19", 4096), 4096), "bytes 10-19/4096");
  EXPECT_EQ(content_range(parse_range("bytes=-1", 4096), 4096), "bytes 4095-4095/4096");
  EXPECT_EQ(content_range(parse_range("bytes=5000-", 4096), 4096), "bytes */4096");
  // Both ends count: 19 - 10 + 1 = 10.
  EXPECT_EQ(parse_range("bytes=10-19", 4096).length(), 10u);
}

// Only the text after the last dot of the file name counts, so archive.tar.gz is looked up as gz
// and dots in a folder name are ignored. An unknown or empty extension gives
// application/octet-stream.
TEST(MimeType, ByExtensionIgnoringCase) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"index.html", "text/html"},
      {"assets/index-x1.js", "text/javascript"},
      {"assets/a.CSS", "text/css"},
      {"logo.svg", "image/svg+xml"},
      {"/v/clip.mp4", "video/mp4"},
      {"/v/CLIP.MKV", "video/x-matroska"},
      {"/v/a.webm", "video/webm"},
      {"/v/a.mov", "video/quicktime"},
      {"/v/archive.tar.gz", "application/octet-stream"},
      {"/dir.with.dots/noext", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace kestrune::shell
