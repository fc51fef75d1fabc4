// ZIP extraction driven by the central directory. The local header is read only for the
// length of its name and extra field (to find where the data starts); everything else
// (names, sizes, methods, CRCs) comes from the central directory, which is what other
// tools show for the archive. Every offset and length from the file is checked against the
// file size before use.
#include "zip_reader.hpp"

#include <bzlib.h>
#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "deflate64.hpp"
#include "text.hpp"

namespace kestrune::zip {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kInputBuffer = 8 * 1024;
constexpr std::size_t kOutputBuffer = 256 * 1024;

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;

enum Method : std::uint16_t {
  kStored = 0,
  kDeflate = 8,
  kDeflate64 = 9,
  kBzip2 = 12,
  kLzma = 14,
  kZstd = 93,
  kXz = 95,
};

[[noreturn]] void invalid(const std::string& what) {
  throw std::runtime_error("invalid Zip archive: " + what);
}
[[noreturn]] void unsupported(const std::string& what) {
  throw std::runtime_error("unsupported Zip archive: " + what);
}
// A failure of the system; the caller adds what it was about.
struct IoError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] void io_error(int err) {
  throw IoError(text::os_error(err));
}

// An entry name inside an error text. The text travels as a C string, so a NUL would cut it
// short (and a refused "ok.txt\0../x" would read as the harmless "ok.txt"); it shows as \0.
// A name of thousands of bytes is cut.
std::string shown(const std::string& name) {
  if (name.size() > 200) return text::clip(shown(name.substr(0, 800)), 200);
  std::string out;
  for (char c : name) {
    if (c == '\0')
      out += "\\0";
    else
      out += c;
  }
  return out;
}

std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
std::uint64_t le64(const std::uint8_t* p) {
  return std::uint64_t{le32(p)} | std::uint64_t{le32(p + 4)} << 32;
}

// True when [off, off + len) lies within [0, limit), without overflow.
bool fits(std::uint64_t off, std::uint64_t len, std::uint64_t limit) {
  return off <= limit && len <= limit - off;
}

class File {
 public:
  explicit File(const std::string& path) {
    // Without waiting: a FIFO at the path would block the (synchronous) command for good.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0)
      throw std::runtime_error("Cannot open " + text::clip(path) + ": " + text::os_error(errno));
    check(path);
  }
  // A file the caller has open (and may have checked): these very bytes are read.
  File(int fd, const std::string& path) {
    fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (fd_ < 0) io_error(errno);
    check(path);
  }
  void check(const std::string& path) {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
      int err = errno;
      ::close(fd_);
      io_error(err);
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd_);
      if (S_ISDIR(st.st_mode))
        throw std::runtime_error("Cannot open " + text::clip(path) + ": " + text::os_error(EISDIR));
      throw std::runtime_error(text::clip(path) + " is not a regular file");
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
  }
  ~File() { ::close(fd_); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  std::uint64_t size() const { return size_; }

  // Reads up to n bytes at off; fewer only at the end of the file.
  std::size_t read_some(std::uint64_t off, void* dst, std::size_t n) const {
    std::size_t done = 0;
    auto* out = static_cast<std::uint8_t*>(dst);
    while (done < n) {
      ssize_t r = ::pread(fd_, out + done, n - done, static_cast<off_t>(off + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        io_error(errno);
      }
      if (r == 0) break;
      done += static_cast<std::size_t>(r);
    }
    return done;
  }

  void read_exact(std::uint64_t off, void* dst, std::size_t n) const {
    if (!fits(off, n, size_) || read_some(off, dst, n) != n) invalid("unexpected end of file");
  }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Sequential reads of the byte range [begin, end) of the file through an 8 KiB buffer.
class RangeReader final : public ByteSource {
 public:
  RangeReader(const File& f, std::uint64_t begin, std::uint64_t end)
      : f_(f), off_(begin), end_(end) {}

  std::span<const std::uint8_t> next() override {
    if (pos_ == len_ && !refill()) return {};
    std::span<const std::uint8_t> piece(buf_ + pos_, len_ - pos_);
    pos_ = len_;
    return piece;
  }

  void read(void* dst, std::size_t n, const char* what) {
    auto* out = static_cast<std::uint8_t*>(dst);
    while (n > 0) {
      if (pos_ == len_ && !refill()) invalid(std::string("truncated ") + what);
      std::size_t k = std::min(n, len_ - pos_);
      std::memcpy(out, buf_ + pos_, k);
      pos_ += k;
      out += k;
      n -= k;
    }
  }

  void skip(std::uint64_t n, const char* what) {
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, len_ - pos_));
    pos_ += k;
    n -= k;
    if (n > end_ - off_) invalid(std::string("truncated ") + what);
    off_ += n;
  }

 private:
  bool refill() {
    if (off_ >= end_) return false;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kInputBuffer, end_ - off_));
    std::size_t got = f_.read_some(off_, buf_, want);
    if (got != want) invalid("unexpected end of file");  // the file shrank while we read it
    off_ += got;
    pos_ = 0;
    len_ = got;
    return true;
  }

  const File& f_;
  std::uint64_t off_;
  std::uint64_t end_;
  std::uint8_t buf_[kInputBuffer];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// Where the central directory is, from the end record.
struct Layout {
  std::uint64_t cd_start = 0;  // absolute file offset
  std::uint64_t cd_end = 0;
  std::uint64_t entries = 0;
  std::uint64_t shift = 0;  // bytes before the archive proper (self-extractor stubs)
};

// True when the 4 bytes at `off` (inside the file) are `sig`.
bool signature_at(const File& f, std::uint64_t off, std::uint32_t sig) {
  std::uint8_t b[4];
  if (!fits(off, 4, f.size())) return false;
  f.read_exact(off, b, 4);
  return le32(b) == sig;
}

// Reads the end record found at `eocd` (an absolute offset) into a layout, or explains why
// that record does not describe this file.
std::optional<Layout> layout_from_end(const File& f, std::uint64_t eocd, std::string& why) {
  std::uint8_t e[kEndSize];
  f.read_exact(eocd, e, kEndSize);
  std::uint64_t entries = le16(e + 10);
  std::uint64_t cd_size = le32(e + 12);
  std::uint64_t cd_off = le32(e + 16);
  bool single_disk = le16(e + 4) == 0 && le16(e + 6) == 0;
  std::uint64_t cd_limit = eocd;  // the directory ends before the record that describes it
  std::uint64_t shift = 0;

  if (eocd >= kZip64LocatorSize) {
    std::uint8_t loc[kZip64LocatorSize];
    f.read_exact(eocd - kZip64LocatorSize, loc, kZip64LocatorSize);
    if (le32(loc) == kZip64LocatorSig) {
      std::uint64_t rec = le64(loc + 8);
      std::uint64_t expected = eocd - kZip64LocatorSize;  // the record normally ends at the locator
      std::uint8_t z[kZip64EndSize];
      auto record_at = [&](std::uint64_t off) {
        return fits(off, kZip64EndSize, expected) && signature_at(f, off, kZip64EndSig);
      };
      if (record_at(rec)) {
        cd_limit = rec;
      } else if (expected >= kZip64EndSize && expected - kZip64EndSize > rec &&
                 record_at(expected - kZip64EndSize)) {
        cd_limit = expected - kZip64EndSize;  // found where it should be, with data in front
        shift = cd_limit - rec;
      } else {
        why = "invalid zip64 end of central directory";
        return std::nullopt;
      }
      f.read_exact(cd_limit, z, kZip64EndSize);
      single_disk = le32(z + 16) == 0 && le32(z + 20) == 0;
      entries = le64(z + 32);
      cd_size = le64(z + 40);
      cd_off = le64(z + 48);
    }
  }
  if (!single_disk) {
    why = "multi-disk archives are not supported";
    return std::nullopt;
  }

  auto central_at = [&](std::uint64_t off) {
    return cd_size >= 4 && fits(off, cd_size, cd_limit) && signature_at(f, off, kCentralSig);
  };
  Layout l;
  l.entries = entries;
  if (entries == 0) {
    if (cd_off > UINT64_MAX - shift || !fits(cd_off + shift, cd_size, cd_limit)) {
      why = "central directory lies outside the file";
      return std::nullopt;
    }
    return l;
  }
  if (cd_off <= UINT64_MAX - shift && central_at(cd_off + shift)) {
    l.shift = shift;
  } else if (cd_limit >= cd_size && cd_limit - cd_size > cd_off && central_at(cd_limit - cd_size)) {
    // Data was put in front of the archive without fixing its offsets.
    l.shift = cd_limit - cd_size - cd_off;
  } else {
    why = "Could not find central directory";
    return std::nullopt;
  }
  l.cd_start = cd_off + l.shift;
  l.cd_end = l.cd_start + cd_size;
  return l;
}

Layout find_layout(const File& f) {
  // The end record is the last 22 bytes unless a comment (at most 65535 bytes) follows it.
  std::uint64_t size = f.size();
  std::uint64_t tail_len = std::min<std::uint64_t>(size, kEndSize + 0xffff);
  std::uint64_t tail_start = size - tail_len;
  std::vector<std::uint8_t> tail(static_cast<std::size_t>(tail_len));
  f.read_exact(tail_start, tail.data(), tail.size());
  std::string first_reason;
  if (tail_len >= kEndSize) {
    for (std::size_t pos = tail.size() - kEndSize + 1; pos-- > 0;) {
      if (le32(&tail[pos]) != kEndSig) continue;
      std::uint16_t comment = le16(&tail[pos + 20]);
      if (pos + kEndSize + comment > tail.size()) continue;
      std::string why;
      if (auto l = layout_from_end(f, tail_start + pos, why)) return *l;
      if (first_reason.empty()) first_reason = why;
    }
  }
  invalid(first_reason.empty() ? "Could not find central directory end" : first_reason);
}

struct Entry {
  std::string name;  // raw bytes
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
  std::uint64_t local_offset = 0;
};

// Walks the central directory one header at a time; memory stays at one name and extra.
class CentralDirectory {
 public:
  CentralDirectory(const File& f, const Layout& l)
      : reader_(f, l.cd_start, l.cd_end), left_(l.entries) {}

  bool next(Entry& e) {
    if (left_ == 0) return false;
    --left_;
    std::uint8_t h[kCentralSize];
    reader_.read(h, kCentralSize, "central directory");
    if (le32(h) != kCentralSig) invalid("Invalid central directory header");
    e.flags = le16(h + 8);
    e.method = le16(h + 10);
    e.crc = le32(h + 16);
    e.compressed = le32(h + 20);
    e.uncompressed = le32(h + 24);
    std::uint16_t name_len = le16(h + 28);
    std::uint16_t extra_len = le16(h + 30);
    std::uint16_t comment_len = le16(h + 32);
    e.local_offset = le32(h + 42);
    e.name.resize(name_len);
    reader_.read(e.name.data(), name_len, "central directory");
    extra_.resize(extra_len);
    reader_.read(extra_.data(), extra_len, "central directory");
    reader_.skip(comment_len, "central directory");
    apply_zip64(e);
    return true;
  }

 private:
  // Values saturated in the header are in the zip64 extra field, in this order and only
  // those that are saturated.
  void apply_zip64(Entry& e) {
    bool want_u = e.uncompressed == 0xffffffff;
    bool want_c = e.compressed == 0xffffffff;
    bool want_o = e.local_offset == 0xffffffff;
    if (!want_u && !want_c && !want_o) return;
    const std::uint8_t* p = extra_.data();
    std::size_t left = extra_.size();
    while (left >= 4) {
      std::uint16_t id = le16(p);
      std::uint16_t len = le16(p + 2);
      p += 4;
      left -= 4;
      if (len > left) break;
      if (id == 0x0001) {
        std::size_t need = 8 * (std::size_t{want_u} + want_c + want_o);
        if (len < need) invalid("zip64 extra field is too short");
        if (want_u) e.uncompressed = le64(p), p += 8;
        if (want_c) e.compressed = le64(p), p += 8;
        if (want_o) e.local_offset = le64(p);
        return;
      }
      p += len;
      left -= len;
    }
    // No zip64 field: the saturated values are taken as they stand.
  }

  RangeReader reader_;
  std::uint64_t left_;
  std::vector<std::uint8_t> extra_;
};

// Everything written by one extraction counts against the output ceiling.
struct Budget {
  std::uint64_t limit = 0;  // 0 = none
  std::uint64_t used = 0;
  void take(std::uint64_t n) {
    used += n;
    if (limit && used > limit) throw std::runtime_error("Extraction stopped: output limit reached");
  }
};

void write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      io_error(errno);
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Decoded bytes of one entry on their way to its file: counted against the declared size,
// checksummed, and written in large pieces.
class EntrySink final : public ByteSink {
 public:
  EntrySink(int fd, const Entry& e, Budget& budget, std::uint8_t* buf)
      : fd_(fd), entry_(e), budget_(budget), buf_(buf) {}

  // Free room in the output buffer for a decoder to fill; follow with commit().
  std::span<std::uint8_t> space() {
    if (used_ == kOutputBuffer) flush();
    return {buf_ + used_, kOutputBuffer - used_};
  }
  void commit(std::size_t n) {
    account(buf_ + used_, n);
    used_ += n;
  }

  void write(const std::uint8_t* p, std::size_t n) override {
    account(p, n);
    if (used_ == 0 && n >= kOutputBuffer / 4) {
      write_all(fd_, p, n);
      return;
    }
    while (n > 0) {
      if (used_ == kOutputBuffer) flush();
      std::size_t k = std::min(n, kOutputBuffer - used_);
      std::memcpy(buf_ + used_, p, k);
      used_ += k;
      p += k;
      n -= k;
    }
  }

  void finish() {
    flush();
    if (produced_ != entry_.uncompressed)
      invalid("size mismatch for " + shown(entry_.name) + " (declared " +
              std::to_string(entry_.uncompressed) + " bytes, decoded " + std::to_string(produced_) +
              ")");
    if (crc_ != entry_.crc) invalid("CRC-32 mismatch for " + shown(entry_.name));
  }

 private:
  void account(const std::uint8_t* p, std::size_t n) {
    if (n == 0) return;
    produced_ += n;
    if (produced_ > entry_.uncompressed)
      invalid("more data than declared for " + shown(entry_.name));
    budget_.take(n);
    crc_ = static_cast<std::uint32_t>(crc32_z(crc_, p, n));
  }
  void flush() {
    write_all(fd_, buf_, used_);
    used_ = 0;
  }

  int fd_;
  const Entry& entry_;
  Budget& budget_;
  std::uint8_t* buf_;
  std::size_t used_ = 0;
  std::uint64_t produced_ = 0;
  std::uint32_t crc_ = 0;
};

[[noreturn]] void corrupt(const Entry& e, const char* method, const std::string& why) {
  invalid("corrupt " + std::string(method) + " data in " + shown(e.name) + ": " + why);
}

void copy_stored(RangeReader& in, EntrySink& out, const Entry& e) {
  if (e.compressed != e.uncompressed) invalid("stored entry sizes differ for " + shown(e.name));
  for (auto piece = in.next(); !piece.empty(); piece = in.next())
    out.write(piece.data(), piece.size());
}

void inflate_deflate(RangeReader& in, EntrySink& out, const Entry& e) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) throw std::runtime_error("out of memory");
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, inflateEnd);
  bool ended = false;
  for (;;) {
    if (z.avail_in == 0 && !ended) {
      auto piece = in.next();
      ended = piece.empty();
      z.next_in = const_cast<Bytef*>(piece.data());
      z.avail_in = static_cast<uInt>(piece.size());
    }
    auto room = out.space();
    z.next_out = room.data();
    z.avail_out = static_cast<uInt>(room.size());
    int rc = inflate(&z, Z_NO_FLUSH);
    out.commit(room.size() - z.avail_out);
    if (rc == Z_STREAM_END) return;
    if (rc == Z_BUF_ERROR && ended) corrupt(e, "deflate", "unexpected end of compressed data");
    if (rc != Z_OK && rc != Z_BUF_ERROR)
      corrupt(e, "deflate", z.msg ? z.msg : "error " + std::to_string(rc));
  }
}

void inflate_deflate64(RangeReader& in, EntrySink& out, const Entry& e) {
  try {
    inflate64(in, out);
  } catch (const DataError& err) {
    corrupt(e, "deflate64", err.what());
  }
}

void decode_bzip2(RangeReader& in, EntrySink& out, const Entry& e) {
  bz_stream b{};
  if (BZ2_bzDecompressInit(&b, 0, 0) != BZ_OK) throw std::runtime_error("out of memory");
  std::unique_ptr<bz_stream, int (*)(bz_stream*)> guard(&b, BZ2_bzDecompressEnd);
  bool ended = false;
  for (;;) {
    if (b.avail_in == 0 && !ended) {
      auto piece = in.next();
      ended = piece.empty();
      b.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(piece.data()));
      b.avail_in = static_cast<unsigned>(piece.size());
    }
    auto room = out.space();
    b.next_out = reinterpret_cast<char*>(room.data());
    b.avail_out = static_cast<unsigned>(room.size());
    int rc = BZ2_bzDecompress(&b);
    std::size_t made = room.size() - b.avail_out;
    out.commit(made);
    if (rc == BZ_STREAM_END) return;
    if (rc != BZ_OK) corrupt(e, "bzip2", "error " + std::to_string(rc));
    if (ended && made == 0) corrupt(e, "bzip2", "unexpected end of compressed data");
  }
}

const char* lzma_reason(lzma_ret rc) {
  switch (rc) {
    case LZMA_MEM_ERROR:
      return "out of memory";
    case LZMA_MEMLIMIT_ERROR:
      return "needs more memory than allowed";
    case LZMA_FORMAT_ERROR:
      return "not in the expected format";
    case LZMA_OPTIONS_ERROR:
      return "unsupported options";
    case LZMA_DATA_ERROR:
      return "data error";
    case LZMA_BUF_ERROR:
      return "unexpected end of compressed data";
    default:
      return "decoder error";
  }
}

// Runs an initialised liblzma decoder to its stream end.
void run_lzma(lzma_stream& s, RangeReader& in, EntrySink& out, const Entry& e, const char* method) {
  bool ended = false;
  for (;;) {
    if (s.avail_in == 0 && !ended) {
      auto piece = in.next();
      ended = piece.empty();
      s.next_in = piece.data();
      s.avail_in = piece.size();
    }
    auto room = out.space();
    s.next_out = room.data();
    s.avail_out = room.size();
    lzma_ret rc = lzma_code(&s, ended ? LZMA_FINISH : LZMA_RUN);
    out.commit(room.size() - s.avail_out);
    if (rc == LZMA_STREAM_END) return;
    if (rc != LZMA_OK) corrupt(e, method, lzma_reason(rc));
  }
}

// Zip's LZMA: 2 bytes encoder version, 2 bytes properties size (5), the 5 LZMA1
// properties, then raw LZMA1 data that may or may not end with an end marker (flag bit 1).
void decode_lzma(RangeReader& in, EntrySink& out, const Entry& e, std::uint64_t memory_limit) {
  std::uint8_t head[9];
  in.read(head, 4, "LZMA header");
  if (le16(head + 2) != 5) corrupt(e, "LZMA", "unexpected properties size");
  in.read(head + 4, 5, "LZMA header");
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (lzma_properties_decode(&filters[0], nullptr, head + 4, 5) != LZMA_OK)
    corrupt(e, "LZMA", "invalid properties");
  std::unique_ptr<lzma_options_lzma, void (*)(void*)> opts(
      static_cast<lzma_options_lzma*>(filters[0].options), std::free);
  // A dictionary larger than the whole output is never used; do not let the header make
  // us allocate it.
  std::uint64_t dict_cap = std::max<std::uint64_t>(e.uncompressed, LZMA_DICT_SIZE_MIN);
  if (memory_limit)
    dict_cap = std::min(dict_cap, std::max<std::uint64_t>(memory_limit, LZMA_DICT_SIZE_MIN));
  if (opts->dict_size > dict_cap) opts->dict_size = static_cast<std::uint32_t>(dict_cap);
  // With the size known the end marker is accepted but not required, whatever the flag says.
  filters[0].id = LZMA_FILTER_LZMA1EXT;
  opts->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  lzma_set_ext_size(*opts, e.uncompressed);
  lzma_stream s = LZMA_STREAM_INIT;
  lzma_ret rc = lzma_raw_decoder(&s, filters);
  std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&s, lzma_end);
  if (rc != LZMA_OK) corrupt(e, "LZMA", lzma_reason(rc));
  run_lzma(s, in, out, e, "LZMA");
}

void decode_xz(RangeReader& in, EntrySink& out, const Entry& e, std::uint64_t memory_limit) {
  lzma_stream s = LZMA_STREAM_INIT;
  lzma_ret rc = lzma_stream_decoder(&s, memory_limit ? memory_limit : UINT64_MAX, 0);
  std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&s, lzma_end);
  if (rc != LZMA_OK) corrupt(e, "XZ", lzma_reason(rc));
  run_lzma(s, in, out, e, "XZ");
}

void decode_zstd(RangeReader& in, EntrySink& out, const Entry& e, std::uint64_t memory_limit) {
  std::unique_ptr<ZSTD_DStream, std::size_t (*)(ZSTD_DStream*)> d(ZSTD_createDStream(),
                                                                  ZSTD_freeDStream);
  if (!d) throw std::runtime_error("out of memory");
  // The library's default refuses windows above 128 MiB; accept any window it can do,
  // unless a memory ceiling is set.
  ZSTD_bounds bounds = ZSTD_dParam_getBounds(ZSTD_d_windowLogMax);
  int window_log = bounds.upperBound;
  if (memory_limit) {
    window_log = bounds.lowerBound;
    while (window_log < bounds.upperBound && (std::uint64_t{2} << window_log) <= memory_limit)
      ++window_log;
  }
  ZSTD_DCtx_setParameter(d.get(), ZSTD_d_windowLogMax, window_log);
  ZSTD_inBuffer src{nullptr, 0, 0};
  bool ended = false;
  std::size_t hint = 1;  // nonzero while a frame is unfinished (or none has started)
  for (;;) {
    if (src.pos == src.size && !ended) {
      auto piece = in.next();
      ended = piece.empty();
      src = {piece.data(), piece.size(), 0};
    }
    if (ended && hint == 0) return;  // every frame decoded and flushed
    auto room = out.space();
    ZSTD_outBuffer dst{room.data(), room.size(), 0};
    hint = ZSTD_decompressStream(d.get(), &dst, &src);
    if (ZSTD_isError(hint)) corrupt(e, "Zstandard", ZSTD_getErrorName(hint));
    out.commit(dst.pos);
    if (ended && hint != 0 && dst.pos == 0)
      corrupt(e, "Zstandard", "unexpected end of compressed data");
  }
}

bool method_supported(std::uint16_t m) {
  switch (m) {
    case kStored:
    case kDeflate:
    case kDeflate64:
    case kBzip2:
    case kLzma:
    case kZstd:
    case kXz:
      return true;
    default:
      return false;
  }
}

bool is_folder_name(const std::string& name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) io_error(errno);
  }

 private:
  int fd_ = -1;
};

// The components of a safe relative path ("a/b/c").
std::vector<std::string> components(const std::string& rel) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < rel.size()) {
    std::size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    out.push_back(rel.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The folders below the destination, walked one component at a time from the folder above,
// so that no link inside the destination is ever followed: a link where a folder is needed
// refuses the entry (nothing is written through it, and the link stays as it is). The
// destination itself is the caller's path and may be reached through links.
class Folders {
 public:
  explicit Folders(const std::string& dest) : dest_(dest) {}

  // The folder `parts[0..n)` below the destination, created where missing.
  int open(const std::vector<std::string>& parts, std::size_t n, const Entry& e) {
    std::string key;
    for (std::size_t i = 0; i < n; ++i) key += parts[i] + '/';
    if (cached_.get() >= 0 && key == cached_key_) return cached_.get();
    int at = root();
    Fd held;
    std::string walked;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& part = parts[i];
      walked += (i ? "/" : "") + part;
      if (::mkdirat(at, part.c_str(), 0777) != 0 && errno != EEXIST) io_error(errno);
      Fd next(::openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() < 0) {
        int err = errno;
        struct stat st {};
        if (::fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
          throw std::runtime_error("Refusing to extract " + shown(e.name) + " through the link " +
                                   shown(walked));
        io_error(err);
      }
      held = std::move(next);
      at = held.get();
    }
    if (n == 0) return at;
    cached_ = std::move(held);
    cached_key_ = key;
    return cached_.get();
  }

 private:
  int root() {
    if (root_.get() >= 0) return root_.get();
    std::error_code ec;
    fs::create_directories(dest_, ec);
    if (ec) io_error(ec.value());
    root_ = Fd(::open(dest_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root_.get() < 0) io_error(errno);
    return root_.get();
  }

  const std::string& dest_;
  Fd root_;
  Fd cached_;
  std::string cached_key_;
};

// A new file beside the entry's place, renamed over that place once complete. Whatever was
// there (an older file, a link to a system tool, a program still running) is replaced, never
// opened or written through. Removed again when the entry fails.
class NewFile {
 public:
  NewFile(int dir, std::string name) : dir_(dir), name_(std::move(name)) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
      tmp_ = ".unzip-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".part";
      fd_ = Fd(
          ::openat(dir_, tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (fd_.get() >= 0) return;
      if (errno != EEXIST) io_error(errno);  // an entry of the archive may hold the name
    }
    io_error(EEXIST);
  }
  ~NewFile() {
    if (!done_) ::unlinkat(dir_, tmp_.c_str(), 0);
  }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  int fd() const { return fd_.get(); }

  void commit() {
    fd_.close();
    if (::renameat(dir_, tmp_.c_str(), dir_, name_.c_str()) != 0) io_error(errno);
    done_ = true;
  }

 private:
  int dir_;
  std::string name_;
  std::string tmp_;
  Fd fd_;
  bool done_ = false;
};

// Where an entry goes below the destination: its safe relative path, with `top/` taken off
// when a top folder is asked for. Refuses (throws) a name that would leave the destination
// and, with a top folder, a name outside it. The empty path stands for the destination.
std::optional<std::string> placed_path(const Entry& e, std::string_view top) {
  auto rel = safe_relative_path(e.name);
  bool folder = is_folder_name(e.name);
  if (!rel || (rel->empty() && !folder))
    throw std::runtime_error("Refusing unsafe path in archive: " + shown(e.name));
  if (top.empty() || rel->empty()) return rel;
  if (*rel == top && folder) return std::string();
  if (rel->size() > top.size() && rel->starts_with(top) && (*rel)[top.size()] == '/')
    return rel->substr(top.size() + 1);
  throw std::runtime_error("Refusing entry outside " + std::string(top) +
                           "/ in archive: " + shown(e.name));
}

class Extractor {
 public:
  Extractor(const File& f, const Layout& l, const std::string& dest, const Limits& limits,
            std::string_view top)
      : file_(f),
        layout_(l),
        folders_(dest),
        limits_(limits),
        top_(top),
        out_buf_(new std::uint8_t[kOutputBuffer]) {
    budget_.limit = limits.max_output_bytes;
  }

  void entry(const Entry& e) {
    // Open: refuse what cannot be decoded before touching the disk for it.
    if (e.flags & 0x0001)
      unsupported("Encrypted archives are not supported (" + shown(e.name) + ")");
    if (!method_supported(e.method))
      unsupported("Compression method not supported (method " + std::to_string(e.method) + " for " +
                  shown(e.name) + ")");
    std::uint64_t data = data_start(e);

    auto rel = placed_path(e, top_);
    bool folder = is_folder_name(e.name);
    std::vector<std::string> parts = rel->empty() ? std::vector<std::string>{} : components(*rel);
    if (folder) {
      folders_.open(parts, parts.size(), e);
      return;
    }
    int dir = folders_.open(parts, parts.size() - 1, e);
    const std::string& name = parts.back();
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
      io_error(EISDIR);
    // Link entries land here too: the file holds the link's target text, and no link is
    // ever made, so a later entry cannot be written through one.
    NewFile file(dir, name);
    RangeReader in(file_, data, data + e.compressed);
    EntrySink sink(file.fd(), e, budget_, out_buf_.get());
    switch (e.method) {
      case kStored:
        copy_stored(in, sink, e);
        break;
      case kDeflate:
        inflate_deflate(in, sink, e);
        break;
      case kDeflate64:
        inflate_deflate64(in, sink, e);
        break;
      case kBzip2:
        decode_bzip2(in, sink, e);
        break;
      case kLzma:
        decode_lzma(in, sink, e, limits_.max_decoder_memory);
        break;
      case kXz:
        decode_xz(in, sink, e, limits_.max_decoder_memory);
        break;
      case kZstd:
        decode_zstd(in, sink, e, limits_.max_decoder_memory);
        break;
    }
    sink.finish();
    file.commit();
  }

 private:
  std::uint64_t data_start(const Entry& e) const {
    std::uint64_t size = file_.size();
    if (e.local_offset > UINT64_MAX - layout_.shift) invalid("Invalid local file header");
    std::uint64_t off = e.local_offset + layout_.shift;
    std::uint8_t h[kLocalSize];
    if (!fits(off, kLocalSize, size)) invalid("Invalid local file header");
    file_.read_exact(off, h, kLocalSize);
    if (le32(h) != kLocalSig) invalid("Invalid local file header");
    std::uint64_t data = off + kLocalSize + le16(h + 26) + le16(h + 28);
    if (!fits(data, e.compressed, size))
      invalid("entry data extends past the end of the file (" + shown(e.name) + ")");
    return data;
  }

  const File& file_;
  const Layout& layout_;
  Folders folders_;
  const Limits& limits_;
  std::string top_;
  Budget budget_;
  std::unique_ptr<std::uint8_t[]> out_buf_;
};

}  // namespace

std::optional<std::string> safe_relative_path(std::string_view raw_name) {
  if (raw_name.find('\0') != std::string_view::npos) return std::nullopt;
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  if (!raw_name.empty() && is_sep(raw_name.front()))
    return std::nullopt;  // "/abs", "\abs", "//server"
  // A drive ("C:", "C:\x", "C:/x", "C:x") is a root on the systems these archives come from.
  if (raw_name.size() >= 2 && raw_name[1] == ':' &&
      ((raw_name[0] >= 'A' && raw_name[0] <= 'Z') || (raw_name[0] >= 'a' && raw_name[0] <= 'z')))
    return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= raw_name.size()) {
    std::size_t j = i;
    while (j < raw_name.size() && !is_sep(raw_name[j])) ++j;
    std::string_view part = raw_name.substr(i, j - i);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;  // would climb above the destination
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

namespace {

void extract(const File& file, const std::string& zip_path, const std::string& dest_dir,
             const Limits& limits, std::string_view top) {
  Layout layout;
  try {
    layout = find_layout(file);
  } catch (const IoError& failure) {
    throw std::runtime_error("Cannot read " + text::clip(zip_path) + ": " + failure.what());
  }
  auto too_many = [&](std::uint64_t n) {
    throw std::runtime_error("Refusing archive: it holds " + std::to_string(n) +
                             " entries, more than the limit of " +
                             std::to_string(limits.max_entries));
  };
  if (limits.max_entries && layout.entries > limits.max_entries) too_many(layout.entries);
  // Read the whole directory once before writing anything, so that an archive whose
  // directory is damaged, or that would unpack to more than the ceiling, leaves the disk
  // untouched. No entry decodes to more than it declares, so the declared sizes bound it.
  {
    CentralDirectory cd(file, layout);
    Entry e;
    std::uint64_t declared = 0;
    while (cd.next(e)) {
      declared = e.uncompressed > UINT64_MAX - declared ? UINT64_MAX : declared + e.uncompressed;
      if (!top.empty()) placed_path(e, top);  // an entry out of place refuses the archive up front
    }
    if (limits.max_output_bytes && declared > limits.max_output_bytes)
      throw std::runtime_error("Refusing archive: it unpacks to " + std::to_string(declared) +
                               " bytes, more than the limit of " +
                               std::to_string(limits.max_output_bytes) + " bytes");
  }
  CentralDirectory cd(file, layout);
  Extractor x(file, layout, dest_dir, limits, top);
  Entry e;
  while (cd.next(e)) {
    try {
      x.entry(e);
    } catch (const IoError& failure) {
      throw std::runtime_error("Cannot extract " + shown(e.name) + " into " + text::clip(dest_dir) +
                               ": " + failure.what());
    }
  }
}

}  // namespace

void extract_all(const std::string& zip_path, const std::string& dest_dir, const Limits& limits) {
  File file(zip_path);
  extract(file, zip_path, dest_dir, limits, {});
}

void extract_folder(int zip_fd, const std::string& zip_path, std::string_view top,
                    const std::string& dest_dir, const Limits& limits) {
  File file(zip_fd, zip_path);
  extract(file, zip_path, dest_dir, limits, top);
}

}  // namespace kestrune::zip
