// A streaming decoder for deflate64 ("enhanced deflate", zip method 9), which zlib lacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

namespace kestrune::zip {

// Hands out compressed input piece by piece.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The next piece, valid until the following call; empty once the input is used up
  // (and on every call after that).
  virtual std::span<const std::uint8_t> next() = 0;
};

// Takes decoded output.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void write(const std::uint8_t* data, std::size_t size) = 0;
};

// Compressed data that is corrupt or ends too early. Exceptions from the sink pass through
// unchanged.
class DataError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Decodes one deflate64 stream up to and including its final block. Differences from
// deflate: a 64 KiB window, length code 285 = 3 + 16 extra bits, distance codes 30 and 31
// (14 extra bits each).
void inflate64(ByteSource& in, ByteSink& out);

}  // namespace kestrune::zip
