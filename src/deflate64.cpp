// Deflate64 decoder: RFC 1951 inflate with the window and length/distance tables widened.
#include "deflate64.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace kestrune::zip {
namespace {

// The window holds the latest 64 KiB of output and doubles as the output buffer. Its size is a
// power of two so that positions wrap with a mask.
constexpr std::size_t kWindow = 65536;  // also the longest distance
constexpr std::size_t kWindowMask = kWindow - 1;
constexpr int kMaxCodeBits = 15;
// Includes 286 and 287, which have codes in the fixed table but no meaning; codes() rejects them.
constexpr int kLitLenCodes = 288;
constexpr int kDistCodes = 32;

// Indexed by symbol - 257. Symbol 265 has base 11 and one extra bit, so it means 11 or 12. The
// last entry, base 3 with 16 extra bits, covers 3 to 65538.
constexpr std::array<std::uint16_t, 29> kLenBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                    15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                    67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<std::uint8_t, 29> kLenExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                    2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// Symbol 4 has base 5 and one extra bit: 5 or 6. Symbol 31 reaches 49153 + 16383 = 65536, exactly
// the window size.
constexpr std::array<std::uint16_t, 32> kDistBase = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, 32> kDistExtra = {0,  0,  0,  0,  1,  1,  2,  2,  3,  3, 4,
                                                     4,  5,  5,  6,  6,  7,  7,  8,  8,  9, 9,
                                                     10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

// The order in which code-length lengths are sent. The stream may stop early, and those left out
// count as zero.
constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                           11, 4,  12, 3, 13, 2, 14, 1, 15};

// LSB-first bit reader over the source's pieces. Reading past the end yields zero bits for
// peeking only; consuming them is an error.
class BitReader {
 public:
  explicit BitReader(ByteSource& src) : src_(src) {}

  // Zero is a valid n: it consumes nothing and returns 0, which symbols without extra bits rely
  // on.
  std::uint32_t bits(int n) {  // n <= 32
    if (count_ < n) {
      fill();
      if (count_ < n) throw DataError("unexpected end of compressed data");
    }
    std::uint32_t v = static_cast<std::uint32_t>(buf_ & ((std::uint64_t{1} << n) - 1));
    buf_ >>= n;
    count_ -= n;
    return v;
  }

  // Near the end of input a table lookup may ask for more bits than remain, although the last code
  // is shorter. The missing high bits read as zero.
  std::uint32_t peek(int n) {
    if (count_ < n) fill();
    return static_cast<std::uint32_t>(buf_ & ((std::uint64_t{1} << n) - 1));
  }

  void drop(int n) {
    // Catches a code that was matched partly on the zero padding of peek.
    if (n > count_) throw DataError("unexpected end of compressed data");
    buf_ >>= n;
    count_ -= n;
  }

  // Skips to the next byte boundary of the stream.
  void align() { drop(count_ % 8); }

  // Copies n whole bytes (after align()) through `put`, which takes (pointer, length).
  template <class Put>
  void copy_bytes(std::size_t n, Put&& put) {
    // fill() reads ahead, so bytes already in the bit buffer come first in the stream and must be
    // drained before copying straight from the piece.
    while (n > 0 && count_ >= 8) {
      std::uint8_t b = static_cast<std::uint8_t>(bits(8));
      put(&b, 1);
      --n;
    }
    while (n > 0) {
      if (pos_ == piece_.size() && !refill()) throw DataError("unexpected end of compressed data");
      std::size_t k = std::min(n, piece_.size() - pos_);
      put(piece_.data() + pos_, k);
      pos_ += k;
      n -= k;
    }
  }

 private:
  // Loads the next piece; call it only when the current one is used up. An empty piece means the
  // end, which is remembered so that the source is not asked again.
  bool refill() {
    if (ended_) return false;
    piece_ = src_.next();
    pos_ = 0;
    if (piece_.empty()) ended_ = true;
    return !ended_;
  }

  // Adds whole bytes above the unread bits while one still fits: at 56 bits it goes to 64, at 57
  // it stops. Stopping early at the end of input is no error here.
  void fill() {
    while (count_ <= 56) {
      if (pos_ == piece_.size() && !refill()) return;
      buf_ |= std::uint64_t{piece_[pos_++]} << count_;
      count_ += 8;
    }
  }

  ByteSource& src_;
  std::span<const std::uint8_t> piece_;
  std::size_t pos_ = 0;
  bool ended_ = false;
  // Unread bits, the next one lowest. Bits from count_ upward stay zero.
  std::uint64_t buf_ = 0;
  int count_ = 0;
};

// Canonical Huffman code decoded with one table indexed by the next `bits_` input bits.
// Entry: symbol << 4 | code length; length 0 marks a bit pattern no code uses.
class Huffman {
 public:
  // Counts the codes per length, rejects impossible sets, numbers the codes in canonical order and
  // spreads each over the table. Lengths must not exceed 15.
  void build(const std::uint8_t* lengths, int n) {
    std::array<int, kMaxCodeBits + 1> count{};
    for (int i = 0; i < n; ++i) ++count[lengths[i]];
    // Length 0 means an unused symbol; counting those would shift the first code below.
    count[0] = 0;
    int left = 1;
    int max_len = 0;
    for (int len = 1; len <= kMaxCodeBits; ++len) {
      // `left` is the number of free codes at this length. Three codes of length 1 give 2 - 3 =
      // -1, so they are rejected.
      left <<= 1;
      left -= count[len];
      if (left < 0) throw DataError("invalid Huffman code lengths (over-subscribed)");
      if (count[len]) max_len = len;
    }
    // An incomplete code is accepted; its unused patterns stay invalid.
    bits_ = std::max(max_len, 1);
    // Clears what an earlier build left behind. With no codes at all, both entries stay invalid
    // and decode() throws only if the table is used.
    std::fill_n(table_.begin(), std::size_t{1} << bits_, std::uint16_t{0});
    std::array<std::uint32_t, kMaxCodeBits + 2> next{};
    std::uint32_t code = 0;
    for (int len = 1; len <= kMaxCodeBits; ++len) {
      // First code of each length. Lengths 2, 1, 3, 3 give 0 for one bit, 10 for two, 110 for
      // three; the second three-bit symbol gets 111.
      code = (code + static_cast<std::uint32_t>(count[len - 1])) << 1;
      next[len] = code;
    }
    for (int sym = 0; sym < n; ++sym) {
      int len = lengths[sym];
      if (!len) continue;
      std::uint32_t c = next[len]++;
      std::uint32_t rev = 0;
      // Codes arrive with their top bit first while the reader puts the first bit lowest, so 110
      // is stored as 011.
      for (int i = 0; i < len; ++i) rev |= ((c >> i) & 1u) << (len - 1 - i);
      auto entry = static_cast<std::uint16_t>(sym << 4 | len);
      // Fills each index whose low bits match the code. In a 3-bit table the one-bit code 0 takes
      // entries 0, 2, 4 and 6.
      for (std::uint32_t k = rev; k < (1u << bits_); k += 1u << len) table_[k] = entry;
    }
  }

  int decode(BitReader& br) const {
    std::uint16_t e = table_[br.peek(bits_)];
    int len = e & 15;
    if (!len) throw DataError("invalid Huffman code");
    br.drop(len);
    return e >> 4;
  }

 private:
  int bits_ = 1;
  std::array<std::uint16_t, std::size_t{1} << kMaxCodeBits> table_{};
};

// Decodes one whole stream. Code tables are rebuilt for each compressed block, while the window
// and byte total carry over, so matches can reach into earlier blocks.
class Inflater {
 public:
  Inflater(ByteSource& in, ByteSink& out)
      : br_(in), out_(out), window_(new std::uint8_t[kWindow]) {}

  void run() {
    bool last = false;
    while (!last) {
      last = br_.bits(1) != 0;
      switch (br_.bits(2)) {
        case 0:
          stored_block();
          break;
        case 1:
          fixed_tables();
          codes();
          break;
        case 2:
          dynamic_tables();
          codes();
          break;
        default:
          throw DataError("invalid block type");
      }
    }
    // Full windows were already written by advance(); this sends the remainder, if any.
    if (wpos_ > 0) out_.write(window_.get(), wpos_);
  }

 private:
  void stored_block() {
    br_.align();
    std::uint32_t len = br_.bits(16);
    std::uint32_t nlen = br_.bits(16);
    // The second field is the complement of the first: length 5 must come with 0xFFFA.
    if (len != (~nlen & 0xffffu)) throw DataError("invalid stored block lengths");
    br_.copy_bytes(len, [this](const std::uint8_t* p, std::size_t n) {
      while (n > 0) {
        // Splits the copy at the window's end, where advance() flushes and wraps.
        std::size_t k = std::min(n, kWindow - wpos_);
        std::memcpy(window_.get() + wpos_, p, k);
        advance(k);
        p += k;
        n -= k;
      }
    });
  }

  void fixed_tables() {
    std::array<std::uint8_t, kLitLenCodes + kDistCodes> len{};
    std::fill(len.begin(), len.begin() + 144, 8);
    std::fill(len.begin() + 144, len.begin() + 256, 9);
    std::fill(len.begin() + 256, len.begin() + 280, 7);
    std::fill(len.begin() + 280, len.begin() + 288, 8);
    std::fill(len.begin() + kLitLenCodes, len.end(), 5);
    lit_->build(len.data(), kLitLenCodes);
    dist_->build(len.data() + kLitLenCodes, kDistCodes);
  }

  void dynamic_tables() {
    // The counts lie in 257 to 288 and 1 to 32, so both sets of lengths fit the array below.
    int nlit = static_cast<int>(br_.bits(5)) + 257;
    int ndist = static_cast<int>(br_.bits(5)) + 1;
    int nclen = static_cast<int>(br_.bits(4)) + 4;
    std::array<std::uint8_t, 19> clen{};
    for (int i = 0; i < nclen; ++i)
      clen[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(br_.bits(3));
    lit_->build(clen.data(), 19);  // the code-length code, briefly in the literal table

    std::array<std::uint8_t, kLitLenCodes + kDistCodes> len{};
    // Literal and distance lengths form one sequence, and a repeat may run across the border
    // between them.
    int total = nlit + ndist;
    int i = 0;
    while (i < total) {
      int sym = lit_->decode(br_);
      if (sym < 16) {
        len[i++] = static_cast<std::uint8_t>(sym);
        continue;
      }
      std::uint8_t value = 0;
      int repeat = 0;
      // 16 repeats the previous length 3 to 6 times; 17 writes 3 to 10 zeros and 18 writes 11 to
      // 138.
      if (sym == 16) {
        if (i == 0) throw DataError("repeated code length without a previous one");
        value = len[i - 1];
        repeat = 3 + static_cast<int>(br_.bits(2));
      } else if (sym == 17) {
        repeat = 3 + static_cast<int>(br_.bits(3));
      } else {
        repeat = 11 + static_cast<int>(br_.bits(7));
      }
      if (i + repeat > total) throw DataError("too many code lengths");
      std::fill_n(len.begin() + i, repeat, value);
      i += repeat;
    }
    // Without a code for symbol 256 the block could never end.
    if (len[256] == 0) throw DataError("missing end-of-block code");
    // Must follow the loop, which still decodes with lit_ as the code-length code.
    lit_->build(len.data(), nlit);
    dist_->build(len.data() + nlit, ndist);
  }

  void codes() {
    for (;;) {
      int sym = lit_->decode(br_);
      if (sym < 256) {
        window_[wpos_] = static_cast<std::uint8_t>(sym);
        advance(1);
        continue;
      }
      if (sym == 256) return;
      std::size_t idx = static_cast<std::size_t>(sym - 257);
      if (idx >= kLenBase.size()) throw DataError("invalid length code");
      std::size_t length = kLenBase[idx] + br_.bits(kLenExtra[idx]);
      int dsym = dist_->decode(br_);
      std::size_t distance = kDistBase[static_cast<std::size_t>(dsym)] +
                             br_.bits(kDistExtra[static_cast<std::size_t>(dsym)]);
      // total_ counts all output so far, so a match cannot read window bytes that were never
      // written.
      if (distance > total_) throw DataError("invalid distance (too far back)");
      copy_match(length, distance);
    }
  }

  void copy_match(std::size_t length, std::size_t distance) {
    std::uint8_t* w = window_.get();
    // The mask wraps a start before the window: position 10 with distance 20 gives 65526.
    std::size_t src = (wpos_ - distance) & kWindowMask;
    while (length > 0) {
      // Each piece stops where source or destination reaches the window's end.
      std::size_t n = std::min({length, kWindow - wpos_, kWindow - src});
      if (distance >= n) {
        // No byte of this piece is written before it is read; a distance of exactly 64 KiB
        // (or one that wraps round the window) may still make the ranges overlap.
        std::memmove(w + wpos_, w + src, n);
      } else {
        // The source overlaps bytes being written, so the copy must run forward one by one:
        // distance 1 and length 5 repeat the last byte five times.
        for (std::size_t k = 0; k < n; ++k) w[wpos_ + k] = w[src + k];
      }
      src = (src + n) & kWindowMask;
      advance(n);
      length -= n;
    }
  }

  // Marks n more window bytes as written; hands a full window to the sink and wraps.
  void advance(std::size_t n) {
    // Callers keep n within the room left, so testing for equality is enough.
    wpos_ += n;
    total_ += n;
    if (wpos_ == kWindow) {
      out_.write(window_.get(), kWindow);
      wpos_ = 0;
    }
  }

  BitReader br_;
  ByteSink& out_;
  std::unique_ptr<std::uint8_t[]> window_;
  // Next write position, and also the number of bytes not yet given to the sink.
  std::size_t wpos_ = 0;
  std::uint64_t total_ = 0;
  // Each table takes 64 KiB, so both live on the heap rather than the stack.
  std::unique_ptr<Huffman> lit_ = std::make_unique<Huffman>();
  std::unique_ptr<Huffman> dist_ = std::make_unique<Huffman>();
};

}  // namespace

// Throws DataError on bad input; the sink may have received full windows by then.
void inflate64(ByteSource& in, ByteSink& out) {
  Inflater(in, out).run();
}

}  // namespace kestrune::zip
