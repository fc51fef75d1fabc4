// The Range header of a media request ("bytes=a-b", "bytes=a-", "bytes=-n").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune::shell {

struct ByteRange {
  enum Kind { Whole, Partial, Unsatisfiable } kind = Whole;
  std::uint64_t start = 0;  // first byte
  std::uint64_t end = 0;    // last byte, inclusive (Partial only)
  std::uint64_t length() const { return end - start + 1; }
};

// Only one range is served: a header with several ranges, another unit or bad syntax is
// answered with the whole file, as servers may; a range past the end is unsatisfiable.
ByteRange parse_range(std::string_view header, std::uint64_t size);

// "bytes a-b/size" for a 206 answer, "bytes */size" for a 416 answer.
std::string content_range(const ByteRange& r, std::uint64_t size);

}  // namespace kestrune::shell
