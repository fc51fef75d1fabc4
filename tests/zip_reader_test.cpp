// Archives are made here by python's zipfile, 7z and a small writer of raw ZIP records
// (for methods and records the tools do not produce, and for hostile archives).
#include "zip_reader.hpp"

#include <gtest/gtest.h>
#include <lzma.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fifo_guard.hpp"
#include "support/test_support.hpp"

namespace kestrune::zip {
namespace {

namespace fs = std::filesystem;
using kestrune::testing::read_file;
using kestrune::testing::run;
using kestrune::testing::TempDir;
using kestrune::testing::write_file;

// ---- data -----------------------------------------------------------------------------

// Text-like lines mixed with random runs: compressible, but not trivially.
std::string mixed_data(std::size_t size, unsigned seed) {
  // The seed fixes the whole sequence, and the standard defines what mt19937 yields, so a size and
  // seed give the same bytes on every run and a failure can be repeated.
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < size) {
    // About one turn in four adds 200 random bytes that find no earlier match. The text lines in
    // between do compress, so the encoder has to mix literals with matches.
    if (rng() % 4 == 0) {
      for (int i = 0; i < 200; ++i) s += static_cast<char>(rng());
    } else {
      s += "frame " + std::to_string(rng() % 100000) + " pts=" + std::to_string(rng()) + " ok\n";
    }
  }
  // The loop overshoots by part of a run or line, so the tail is cut to give exactly `size` bytes.
  s.resize(size);
  return s;
}

// A 40000-byte random block repeated: matches lie more than 32 KiB back.
std::string repeated_block_data() {
  std::mt19937 rng(7);
  std::string block;
  // The nearest copy of a byte lies 40000 back. That is out of reach of deflate's 32 KiB window
  // but inside deflate64's 64 KiB, so the deflate64 rows really use far distances. Eight blocks
  // make 320000 bytes.
  for (int i = 0; i < 40000; ++i) block += static_cast<char>(rng());
  std::string s;
  for (int i = 0; i < 8; ++i) s += block;
  return s;
}

// crc32_z takes a size_t length, so nothing is narrowed. Starting from 0 gives the CRC-32 that ZIP
// headers carry.
std::uint32_t crc_of(const std::string& s) {
  return static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(s.data()), s.size()));
}

// ---- compressors for hand-built entries -----------------------------------------------

std::string deflate_raw(const std::string& in) {
  z_stream z{};
  // Negative window bits ask for raw deflate with a 32 KiB window. ZIP entries have no zlib header
  // or trailer, and a positive value would add both.
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // The bound depends on the settings above, so it is asked for after the init. With room for the
  // worst case a single Z_FINISH call must end the stream, which the check below relies on.
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Method 95 holds a complete .xz stream with its own header and check. The limits test counts on
// the default preset, whose dictionary is larger than the decoder memory allowed there.
std::string xz_compress(const std::string& in, std::uint32_t preset = 6) {
  std::string out(lzma_stream_buffer_bound(in.size()), '\0');
  std::size_t pos = 0;
  EXPECT_EQ(lzma_easy_buffer_encode(preset, LZMA_CHECK_CRC64, nullptr,
                                    reinterpret_cast<const std::uint8_t*>(in.data()), in.size(),
                                    reinterpret_cast<std::uint8_t*>(out.data()), &pos, out.size()),
            LZMA_OK);
  out.resize(pos);
  return out;
}

// Gives one complete frame at level 3. ZSTD_compress returns either the length or an error code in
// the same value, hence the check before the length is used.
std::string zstd_compress(const std::string& in) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  std::size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// Zip's LZMA layout (version, properties size, properties) over raw LZMA1 without an end
// marker, which neither python nor 7z writes.
std::string zip_lzma_without_marker(const std::string& in) {
  lzma_options_lzma opt{};
  lzma_lzma_preset(&opt, 6);
  // With LZMA1EXT, leaving the flags at 0 keeps the encoder from writing an end marker. The
  // decoder then learns where to stop only from the size in the ZIP headers.
  opt.ext_flags = 0;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::uint8_t props[5];
  // Both filters share `opt`, so the five property bytes (one for lc/lp/pb, four for the
  // dictionary size) describe the very stream encoded below.
  lzma_filter props_filter{LZMA_FILTER_LZMA1, &opt};
  EXPECT_EQ(lzma_properties_encode(&props_filter, props), LZMA_OK);
  // The raw encoder has no bound function to ask, so the buffer gets half the input again plus 1
  // KiB, which leaves room for input that does not compress.
  std::string out(in.size() + in.size() / 2 + 1024, '\0');
  std::size_t pos = 0;
  EXPECT_EQ(lzma_raw_buffer_encode(filters, nullptr,
                                   reinterpret_cast<const std::uint8_t*>(in.data()), in.size(),
                                   reinterpret_cast<std::uint8_t*>(out.data()), &pos, out.size()),
            LZMA_OK);
  out.resize(pos);
  // The explicit length 4 matters: the literal ends in a NUL, which would otherwise be dropped.
  // The bytes 05 00 are the properties size in little-endian, so nine bytes stand in front of the
  // LZMA data.
  return std::string("\x10\x02\x05\x00", 4) + std::string(reinterpret_cast<char*>(props), 5) + out;
}

// A deflate64 stream in one fixed-Huffman block: `literals`, then each match in turn. zlib
// cannot make these and 7z never uses length code 285, so the long forms are written here.
struct Match {
  // Can be 227 to 65538. Up to 258 goes out as code 284, anything longer as code 285.
  std::size_t length;
  // Can be 32769 to 65536, and at least that many bytes must already have been decoded.
  std::size_t distance;
};
// The encoder builds the expected output next to the compressed bytes, so the test needs no second
// deflate64 decoder to compare with.
struct Deflate64Stream {
  std::string compressed;
  std::string decoded;
};
// Writes a block header, the literals, the matches and the end-of-block code through three nested
// helpers: `put` packs bits, `put_code` turns Huffman codes round, and `lit` picks the fixed code
// of a literal or length symbol.
Deflate64Stream deflate64_fixed(const std::string& literals, const std::vector<Match>& matches) {
  std::string out;
  std::uint64_t acc = 0;
  int nbits = 0;
  auto put = [&](std::uint32_t v, int n) {  // LSB first
    // New bits go above those still waiting. After put(1, 1) and put(1, 2) the accumulator is 3
    // with three bits pending. Whole bytes leave at once, so at most 7 bits stay behind and 16
    // more fit easily.
    acc |= std::uint64_t{v} << nbits;
    nbits += n;
    while (nbits >= 8) {
      out += static_cast<char>(acc & 0xff);
      acc >>= 8;
      nbits -= 8;
    }
  };
  auto put_code = [&](std::uint32_t code, int n) {  // Huffman codes go MSB first
    // `put` fills from the low end, so the code is fed one bit at a time from its top bit. Passing
    // it whole would store it reversed.
    for (int i = n - 1; i >= 0; --i) put((code >> i) & 1, 1);
  };
  auto lit = [&](int sym) {
    // The four ranges of the fixed table have codes of 8, 9, 7 and 8 bits. For example 65 becomes
    // 0x71 in 8 bits, 284 becomes 0xc4 in 8 bits, and the end symbol 256 is seven zero bits.
    if (sym < 144)
      put_code(0x30 + sym, 8);
    else if (sym < 256)
      put_code(0x190 + sym - 144, 9);
    else if (sym < 280)
      put_code(sym - 256, 7);
    else
      put_code(0xc0 + sym - 280, 8);
  };
  put(1, 1);  // final
  put(1, 2);  // fixed Huffman
  std::string decoded;
  for (unsigned char c : literals) {
    lit(c);
    decoded += static_cast<char>(c);
  }
  for (const Match& m : matches) {
    // Code 285 in deflate64 starts at length 3 and has 16 extra bits, so 300 is sent as 297 and
    // 65538 as 65535. In plain deflate the same code means exactly 258 with no extra bits.
    if (m.length > 258) {
      lit(285);
      put(static_cast<std::uint32_t>(m.length - 3), 16);
    } else {
      // A shorter length would need a lower code that is not written here, and the subtraction
      // below would wrap.
      EXPECT_GE(m.length, 227u);
      lit(284);
      put(static_cast<std::uint32_t>(m.length - 227), 5);
    }
    // Codes 30 and 31 exist only in deflate64 and have 14 extra bits each. Distance 40000 becomes
    // code 30 with 7231 extra, 60000 becomes code 31 with 10847.
    if (m.distance > 49152) {
      put_code(31, 5);
      put(static_cast<std::uint32_t>(m.distance - 49153), 14);
    } else {
      EXPECT_GT(m.distance, 32768u);
      put_code(30, 5);
      put(static_cast<std::uint32_t>(m.distance - 32769), 14);
    }
    // The copy goes byte by byte because a match may be longer than its distance. With length
    // 65538 and distance 60000 the last 5538 bytes repeat what this same match has just produced.
    for (std::size_t i = 0; i < m.length; ++i) decoded += decoded[decoded.size() - m.distance];
  }
  // Symbol 256 closes the block. Zero bits then fill the last byte, since pending bits reach `out`
  // only as whole bytes.
  lit(256);
  if (nbits) put(0, 8 - nbits);
  return {out, decoded};
}

// ---- a writer of raw ZIP records ------------------------------------------------------

struct RawEntry {
  // Goes into both headers byte for byte, so a test can use backslashes, `..`, a NUL or bytes that
  // are not UTF-8.
  std::string name;
  std::string stored;  // the bytes as they sit in the archive
  std::uint16_t method = 0;
  // This and the declared size are written as given and not checked against `stored`, which is how
  // the refused cases make headers that lie about their data.
  std::uint32_t crc = 0;
  std::uint64_t size = 0;  // declared uncompressed size
  // Bit 0 marks an encrypted entry. For LZMA, bit 1 says that the data has an end marker, so 0 is
  // right for what `entry` produces.
  std::uint16_t flags = 0;
  // The upper 16 bits hold the Unix mode, file type included, because build_zip names Unix as the
  // system the archive was made on.
  std::uint32_t external = 0;
  bool zip64 = false;         // sizes and offset only in the zip64 extra field
  bool shares_first = false;  // no local record of its own: points at the first entry's
};

// An entry holding `content`, compressed for `method` where this file knows how.
RawEntry entry(const std::string& name, const std::string& content, std::uint16_t method = 0) {
  RawEntry e;
  e.name = name;
  e.method = method;
  // CRC and size are taken from the content before compression, because the headers describe the
  // decoded data.
  e.crc = crc_of(content);
  e.size = content.size();
  switch (method) {
    case 0:
      e.stored = content;
      break;
    case 8:
      e.stored = deflate_raw(content);
      break;
    case 14:
      e.stored = zip_lzma_without_marker(content);
      break;
    case 93:
      e.stored = zstd_compress(content);
      break;
    case 95:
      e.stored = xz_compress(content);
      break;
    default:
      // The test is marked as failed but goes on with empty data. For deflate64, callers make a
      // stored entry or a bare RawEntry and set method 9 and the data themselves.
      ADD_FAILURE() << "no compressor for method " << method;
  }
  return e;
}

// Appends the low `bytes` bytes, lowest first: 0x04034b50 in four bytes becomes 50 4b 03 04, that
// is "PK\3\4". Higher bits are dropped without notice, so the value has to fit the field.
void le(std::string& s, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

struct ZipOptions {
  // Adds the zip64 end record and its locator, and fills the classic end record with all ones so
  // that a reader has to use them.
  bool zip64_end = false;
  std::string comment;
};

// Makes one pass over the entries, adding local records and data to `out` and directory records to
// `central`. The directory is appended afterwards and the end records last, since they need its
// size and offset.
std::string build_zip(const std::vector<RawEntry>& entries, const ZipOptions& opt = {}) {
  std::string out, central;
  for (const RawEntry& e : entries) {
    // Read before the local record is appended, so it is where that record starts. An entry that
    // shares the first one's data points at offset 0 instead.
    std::uint64_t offset = e.shares_first ? 0 : out.size();
    std::string local_extra, central_extra;
    if (e.zip64) {
      // The extra field is tag 1, a length and then 8-byte values: uncompressed size, compressed
      // size and, in the directory only, the offset. That makes 16 and 24 bytes. The 4 GiB case
      // patches by this order.
      le(local_extra, 1, 2);
      le(local_extra, 16, 2);
      le(local_extra, e.size, 8);
      le(local_extra, e.stored.size(), 8);
      le(central_extra, 1, 2);
      le(central_extra, 24, 2);
      le(central_extra, e.size, 8);
      le(central_extra, e.stored.size(), 8);
      le(central_extra, offset, 8);
    }
    // All ones in a 32-bit field sends the reader to the zip64 extra field for the real value.
    std::uint32_t csize = e.zip64 ? 0xffffffff : static_cast<std::uint32_t>(e.stored.size());
    std::uint32_t usize = e.zip64 ? 0xffffffff : static_cast<std::uint32_t>(e.size);
    if (!e.shares_first) {
      le(out, 0x04034b50, 4);
      // The version needed to extract: 4.5 for zip64 records, 2.0 otherwise.
      le(out, e.zip64 ? 45 : 20, 2);
      le(out, e.flags, 2);
      le(out, e.method, 2);
      le(out, 0, 4);  // time, date
      le(out, e.crc, 4);
      le(out, csize, 4);
      le(out, usize, 4);
      le(out, e.name.size(), 2);
      le(out, local_extra.size(), 2);
      out += e.name + local_extra + e.stored;
    }

    // The fixed part of this record is 46 bytes. Tests patch or read it by position: flags at 8,
    // method at 10, local header offset at 42, and the name from 46. A change of layout here
    // breaks them.
    le(central, 0x02014b50, 4);
    le(central, 0x031e, 2);  // made by Unix
    le(central, e.zip64 ? 45 : 20, 2);
    le(central, e.flags, 2);
    le(central, e.method, 2);
    le(central, 0, 4);
    le(central, e.crc, 4);
    le(central, csize, 4);
    le(central, usize, 4);
    le(central, e.name.size(), 2);
    le(central, central_extra.size(), 2);
    le(central, 0, 2);  // comment
    le(central, 0, 2);  // disk
    le(central, 0, 2);  // internal attributes
    le(central, e.external, 4);
    le(central, e.zip64 ? 0xffffffff : offset, 4);
    central += e.name + central_extra;
  }
  // Must be taken before the directory is appended, while `out` still ends where the directory
  // will begin.
  std::uint64_t cd_offset = out.size();
  out += central;
  if (opt.zip64_end) {
    std::uint64_t record = out.size();
    le(out, 0x06064b50, 4);
    // The record's length without its signature and this field: 2 + 2 + 4 + 4 + 4 * 8 = 44.
    le(out, 44, 8);
    le(out, 0x031e, 2);
    le(out, 45, 2);
    le(out, 0, 4);
    le(out, 0, 4);
    le(out, entries.size(), 8);
    le(out, entries.size(), 8);
    le(out, central.size(), 8);
    le(out, cd_offset, 8);
    // The locator follows the zip64 end record and holds its offset, because a reader coming from
    // the end of the file has no other way to find it.
    le(out, 0x07064b50, 4);
    le(out, 0, 4);
    le(out, record, 8);
    le(out, 1, 4);
  }
  le(out, 0x06054b50, 4);
  le(out, 0, 2);
  le(out, 0, 2);
  // The count has two bytes without zip64, so up to 65535 entries fit. The 10001 of the limits
  // test stay well below that.
  le(out, opt.zip64_end ? 0xffff : entries.size(), 2);
  le(out, opt.zip64_end ? 0xffff : entries.size(), 2);
  le(out, opt.zip64_end ? 0xffffffff : central.size(), 4);
  le(out, opt.zip64_end ? 0xffffffff : cd_offset, 4);
  le(out, opt.comment.size(), 2);
  out += opt.comment;
  return out;
}

// ---- archives from the tools ----------------------------------------------------------

using Files = std::vector<std::pair<std::string, std::string>>;  // archive name, content

// python's zipfile with one of its compression constants (ZIP_STORED, ZIP_LZMA, ...).
void python_zip(const fs::path& zip, const std::string& method, const Files& files,
                const fs::path& work, const std::string& comment = "") {
  // With -c, argv[0] is "-c" itself, so the output, method and comment are 1 to 3 and the pairs of
  // archive name and source path start at 4.
  const char* script =
      "import sys, zipfile\n"
      "out, method, comment = sys.argv[1], sys.argv[2], sys.argv[3]\n"
      "with zipfile.ZipFile(out, 'w', compression=getattr(zipfile, method)) as z:\n"
      "    z.comment = comment.encode()\n"
      "    for i in range(4, len(sys.argv), 2):\n"
      "        z.write(sys.argv[i + 1], sys.argv[i])\n";
  std::vector<std::string> argv = {"python3", "-c", script, zip.string(), method, comment};
  int n = 0;
  for (const auto& [name, content] : files) {
    // Sources get numbered names, so an archive name never has to work as a file name in the work
    // folder.
    fs::path src = work / ("py-src-" + std::to_string(n++));
    write_file(src, content);
    argv.push_back(name);
    argv.push_back(src.string());
  }
  auto r = run(argv);
  // A fatal assertion returns from this function only, which is why it is void. The caller goes on
  // and then finds no usable archive.
  ASSERT_EQ(r.status, 0) << r.err;
}

// 7z writing a zip with `switches` (e.g. "-mm=Deflate64"); names are plain file names.
void seven_zip(const fs::path& zip, const std::string& switches, const Files& files,
               const fs::path& work) {
  fs::path src = work / "7z-src";
  fs::create_directories(src);
  // Running inside the source folder keeps the stored names free of any path. The `a` command adds
  // to an archive that already exists, so `zip` should be a new path.
  std::string cmd =
      "cd '" + src.string() + "' && 7z a -tzip " + switches + " '" + zip.string() + "'";
  for (const auto& [name, content] : files) {
    write_file(src / name, content);
    cmd += " '" + name + "'";
  }
  auto r = run({"sh", "-c", cmd + " >/dev/null"});
  ASSERT_EQ(r.status, 0) << r.err;
  fs::remove_all(src);
}

// Every regular file below `dir`, by relative path, with its content.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // A missing folder counts as empty, so a test can compare with an empty map whether or not the
  // destination was made.
  if (!fs::exists(dir)) return out;
  for (auto& it : fs::recursive_directory_iterator(dir)) {
    // The type check follows links, so a link to a file shows up with its target's content. Links
    // to folders are not entered. Tests that care about links check is_symlink as well.
    if (it.is_regular_file()) out[fs::relative(it.path(), dir).string()] = read_file(it.path());
  }
  return out;
}

// The names in one folder, sorted, links and hidden names included.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& it : fs::directory_iterator(dir)) out.push_back(it.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before a test compares them
  // with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

// Turns success and failure into one string, so a test can compare either with a single EXPECT_EQ.
// Only runtime_error is caught, and another kind of exception fails the test. The default limits
// are the program's own.
std::string extract_error(const fs::path& zip, const fs::path& dest, const Limits& limits = {}) {
  try {
    extract_all(zip.string(), dest.string(), limits);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

// ---- names ----------------------------------------------------------------------------

TEST(ZipSafePath, AcceptsAndNormalisesNamesThatStayInside) {
  // Each row is a raw name and the path it must become. `..` is resolved on the name alone, so
  // a/b/../../c gives c with no folder involved. Only a whole component counts: `..a` and `b..`
  // are ordinary names.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b.txt", "a/b.txt"},
      {"a\\b\\c.txt", "a/b/c.txt"},
      {"./a/./b", "a/b"},
      {"a//b", "a/b"},
      {"a/../b", "b"},
      {"a/b/../../c", "c"},
      {"a\\..\\b", "b"},
      {"..a/b..", "..a/b.."},
      {"dir/", "dir"},
      {"ab:c", "ab:c"},  // a colon after the second byte is no drive
      {"\xe5\x90\x8d/\x81\xa2.txt", "\xe5\x90\x8d/\x81\xa2.txt"},
  };
  for (const auto& [raw, want] : cases) {
    auto got = safe_relative_path(raw);
    // Fatal, because the next line reads the optional, which is undefined when it is empty.
    ASSERT_TRUE(got.has_value()) << raw;
    EXPECT_EQ(*got, want) << raw;
  }
}

TEST(ZipSafePath, RefusesNamesThatLeaveTheDestination) {
  // A name is refused once it climbs above its start: a/../../x goes down one level and up two.
  // The two names with a NUL are built with a length, since a plain literal would end at the NUL
  // and look harmless.
  const std::vector<std::string> cases = {
      "../x",
      "a/../../x",
      "..\\x",
      "..",
      "a/../..",
      "./../x",
      "/abs",
      "\\abs",
      "//server/x",
      "\\\\server\\x",
      "C:\\x",
      "C:/x",
      "c:x",
      std::string("a\0b", 3),
      std::string("ok.txt\0../x", 11),
  };
  for (const auto& raw : cases) EXPECT_FALSE(safe_relative_path(raw).has_value()) << raw;
}

// ---- methods --------------------------------------------------------------------------

struct MethodCase {
  const char* label;
  // Writes the archive holding `files` to `zip`.
  std::function<void(const fs::path& zip, const Files& files, const fs::path& work)> make;
};

// Three factories return the `make` function of a row: `raw` for hand-built records, `py` for
// python and `sz` for 7z. The inner lambdas capture by value because they are called long after
// the factory has returned.
std::vector<MethodCase> method_cases() {
  auto raw = [](std::uint16_t method, bool zip64) {
    return [method, zip64](const fs::path& zip, const Files& files, const fs::path&) {
      std::vector<RawEntry> entries;
      for (const auto& [name, content] : files) {
        entries.push_back(entry(name, content, method));
        // Sets the per-entry form, while the options below set the form of the end records, so a
        // zip64 row uses both.
        entries.back().zip64 = zip64;
      }
      write_file(zip, build_zip(entries, {.zip64_end = zip64, .comment = ""}));
    };
  };
  auto py = [](const char* method) {
    return [method](const fs::path& zip, const Files& files, const fs::path& work) {
      python_zip(zip, method, files, work);
    };
  };
  auto sz = [](const char* switches) {
    return [switches](const fs::path& zip, const Files& files, const fs::path& work) {
      seven_zip(zip, switches, files, work);
    };
  };
  return {
      {"stored (python)", py("ZIP_STORED")},
      {"deflate (python)", py("ZIP_DEFLATED")},
      {"bzip2 (python)", py("ZIP_BZIP2")},
      {"lzma with end marker (python)", py("ZIP_LZMA")},
      {"deflate (7z)", sz("-mm=Deflate")},
      {"deflate64 (7z)", sz("-mm=Deflate64 -mx=9")},
      {"bzip2 (7z)", sz("-mm=BZip2")},
      {"lzma with end marker (7z)", sz("-mm=LZMA")},
      {"lzma without end marker", raw(14, false)},
      {"xz", raw(95, false)},
      {"zstandard", raw(93, false)},
      {"zip64 records, stored", raw(0, true)},
      {"zip64 records, deflate", raw(8, true)},
      {"comment and a stub in front (python)",
       [](const fs::path& zip, const Files& files, const fs::path& work) {
         // The comment starts with an end-record signature. A reader searching back from the end
         // of the file meets this one first and has to reject it and go on to the real one.
         python_zip(zip, "ZIP_DEFLATED", files, work, "PK\x05\x06 looks like an end record");
         // The 1000 bytes in front shift everything, while the offsets inside still count from the
         // old start, so the reader has to work out the difference.
         write_file(zip, std::string(1000, 'S') + read_file(zip));
       }},
  };
}

TEST(ZipExtract, DecodesEveryMethodByteForByte) {
  const Files files = {
      {"data.txt", mixed_data(300 * 1024, 1)},  // many 8 KiB reads and several output buffers
      {"repeats.bin", repeated_block_data()},   // matches beyond 32 KiB
      {"empty.txt", ""},
  };
  for (const MethodCase& c : method_cases()) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    fs::path zip = tmp.path() / "a.zip";
    c.make(zip, files, tmp.path());
    // Neither `out` nor `dest` exists yet.
    fs::path dest = tmp.path() / "out" / "dest";  // missing parents are created
    ASSERT_NO_THROW(extract_all(zip.string(), dest.string()));
    auto got = tree(dest);
    // The count is compared first, so a stray file, such as a temporary left behind, fails the
    // test even when the three expected ones are right.
    ASSERT_EQ(got.size(), files.size());
    for (const auto& [name, content] : files) {
      ASSERT_TRUE(got.count(name)) << name;
      // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not hundreds of
      // kilobytes of binary data.
      EXPECT_TRUE(got[name] == content)
          << name << ": " << got[name].size() << " bytes, want " << content.size();
    }
  }
}

TEST(ZipExtract, Deflate64LongLengthsAndFarDistances) {
  std::mt19937 rng(3);
  std::string literals;
  // 60000 literals are just enough for the first match, whose distance of 60000 reaches back to
  // the very first byte. Values 0 to 250 use both the 8-bit and the 9-bit literal codes.
  for (int i = 0; i < 60000; ++i) literals += static_cast<char>(rng() % 251);
  // Length code 285 (16 extra bits), distance codes 31 and 30, and a copy longer than its
  // distance that wraps round the 64 KiB window several times.
  auto s = deflate64_fixed(literals, {{65538, 60000}, {258, 40000}, {65538, 65536}, {300, 49153}});
  // Filled in by hand, since `entry` has no compressor for method 9. The CRC and size come from
  // the output that the encoder worked out itself.
  RawEntry e;
  e.name = "long.bin";
  e.method = 9;
  e.stored = s.compressed;
  e.crc = crc_of(s.decoded);
  e.size = s.decoded.size();
  TempDir tmp;
  write_file(tmp.path() / "a.zip", build_zip({e}));
  extract_all((tmp.path() / "a.zip").string(), (tmp.path() / "out").string());
  EXPECT_TRUE(read_file(tmp.path() / "out" / "long.bin") == s.decoded);
}

TEST(ZipExtract, ToolArchivesUseTheFlagsTheCasesAssume) {
  // The python and 7z LZMA rows cover the end-marker form only if the tools set flag bit 1.
  TempDir tmp;
  Files files = {{"x.txt", mixed_data(5000, 8)}};
  python_zip(tmp.path() / "p.zip", "ZIP_LZMA", files, tmp.path());
  seven_zip(tmp.path() / "s.zip", "-mm=LZMA", files, tmp.path());
  for (const char* name : {"p.zip", "s.zip"}) {
    std::string z = read_file(tmp.path() / name);
    // Finds the first central directory header, the only one in these single-file archives.
    auto cd = z.find("PK\x01\x02");
    ASSERT_NE(cd, std::string::npos);
    // Offset 8 is the low byte of the flags, and offset 10 below is the low byte of the method,
    // where 14 means LZMA.
    EXPECT_EQ(static_cast<unsigned char>(z[cd + 8]) & 2, 2) << name;
    EXPECT_EQ(static_cast<unsigned char>(z[cd + 10]), 14) << name;
  }
}

// ---- refused archives -----------------------------------------------------------------

struct RefusedCase {
  const char* label;
  std::function<void(const fs::path& zip, const fs::path& work)> make;
  std::string error;  // exact text, or the start of it when `prefix_only`
  bool prefix_only = false;
  // Set for archives whose directory cannot be read and for those whose only entry is the refused
  // one.
  bool writes_nothing = false;  // refused before any entry (else first.txt is written)
};

// first.txt, then `bad`, then after.txt.
std::string around(const RawEntry& bad) {
  // The good entry in front shows that earlier files stay, and the one behind shows that
  // extraction stops at the bad entry.
  return build_zip({entry("first.txt", "first"), bad, entry("after.txt", "after")});
}

std::vector<RefusedCase> refused_cases() {
  return {
      {"encrypted (7z, ZipCrypto)",
       [](const fs::path& zip, const fs::path& work) {
         seven_zip(zip, "-pSECRET", {{"secret.txt", "secret data"}}, work);
       },
       "unsupported Zip archive: Encrypted archives are not supported (secret.txt)", false, true},
      {"encrypted flag",
       [](const fs::path& zip, const fs::path&) {
         // Only the flag says encrypted and the data is plain, so the refusal must come from the
         // header and not from a failed decode.
         RawEntry e = entry("locked.txt", "data");
         e.flags |= 1;
         write_file(zip, around(e));
       },
       "unsupported Zip archive: Encrypted archives are not supported (locked.txt)"},
      {"PPMd (7z)",
       [](const fs::path& zip, const fs::path& work) {
         seven_zip(zip, "-mm=PPMd", {{"p.txt", mixed_data(5000, 2)}}, work);
       },
       "unsupported Zip archive: Compression method not supported (method 98 for p.txt)", false,
       true},
      {"bad CRC",
       [](const fs::path& zip, const fs::path&) {
         RawEntry e = entry("bad.txt", "some content", 8);
         // One flipped bit leaves the data decodable and the size right, so only the CRC
         // comparison at the end can fail. By then the whole content has been decoded, yet bad.txt
         // must not appear.
         e.crc ^= 1;
         write_file(zip, around(e));
       },
       "invalid Zip archive: CRC-32 mismatch for bad.txt"},
      {"decodes to fewer bytes than declared",
       [](const fs::path& zip, const fs::path&) {
         RawEntry e = entry("short.txt", "some content", 8);
         // The content is 12 bytes, so the header now promises 13.
         e.size += 1;
         write_file(zip, around(e));
       },
       "invalid Zip archive: size mismatch for short.txt (declared 13 bytes, decoded 12)"},
      {"decodes to more bytes than declared",
       [](const fs::path& zip, const fs::path&) {
         RawEntry e = entry("long.txt", "some content", 95);
         // The header now says 11 while the xz stream gives 12, so the surplus byte has to be
         // noticed.
         e.size -= 1;
         write_file(zip, around(e));
       },
       "invalid Zip archive: more data than declared for long.txt"},
      {"stored sizes differ",
       [](const fs::path& zip, const fs::path&) {
         RawEntry e = entry("s.txt", "some content");
         // Stored data is not compressed, so both sizes must agree. Here the compressed size is 12
         // and the declared one 5.
         e.size = 5;
         write_file(zip, around(e));
       },
       "invalid Zip archive: stored entry sizes differ for s.txt"},
      {"corrupt deflate data",
       [](const fs::path& zip, const fs::path&) {
         RawEntry e = entry("c.txt", mixed_data(20000, 3), 8);
         e.stored[0] = '\xff';  // block type 3
         write_file(zip, around(e));
       },
       "invalid Zip archive: corrupt deflate data in c.txt: invalid block type"},
      {"truncated deflate data",
       [](const fs::path& zip, const fs::path&) {
         RawEntry e = entry("t.txt", mixed_data(20000, 3), 8);
         // build_zip takes the compressed size from the shortened data, so the ZIP records still
         // agree with each other and only the decoder can notice the missing half.
         e.stored.resize(e.stored.size() / 2);
         write_file(zip, around(e));
       },
       "invalid Zip archive: corrupt deflate data in t.txt: unexpected end of compressed data"},
      {"corrupt deflate64 data",
       [](const fs::path& zip, const fs::path&) {
         RawEntry e = entry("d.bin", "x");
         // Built as a stored entry first and then relabelled, because `entry` would report a
         // failure for method 9.
         e.method = 9;
         e.stored = std::string("\x07", 1);  // final block of type 3
         write_file(zip, around(e));
       },
       "invalid Zip archive: corrupt deflate64 data in d.bin: invalid block type"},
      {"truncated zstandard data",
       [](const fs::path& zip, const fs::path&) {
         RawEntry e = entry("z.bin", mixed_data(50000, 4), 93);
         e.stored.resize(e.stored.size() - 10);
         write_file(zip, around(e));
       },
       "invalid Zip archive: corrupt Zstandard data in z.bin: unexpected end of compressed data"},
      {"tiny archive declaring a 4 GiB entry",
       [](const fs::path& zip, const fs::path&) {
         RawEntry e = entry("huge.bin", "tiny");
         e.zip64 = true;
         std::string z = build_zip({entry("first.txt", "first"), e});
         // Patch the zip64 compressed size of the central directory to 4 GiB.
         auto cd = z.find("PK\x01\x02", z.find("PK\x01\x02") + 4);
         // Skips the 46 fixed bytes and the name. In the extra field, 4 bytes of tag and length
         // and 8 of uncompressed size come before the compressed size. Setting only its byte 4 to
         // 1 gives 2^32. The uncompressed size stays 4, so the output limit is not what refuses
         // it.
         std::size_t extra = cd + 46 + e.name.size();
         for (int i = 0; i < 8; ++i) z[extra + 4 + 8 + i] = i == 4 ? 1 : 0;
         write_file(zip, z);
       },
       "invalid Zip archive: entry data extends past the end of the file (huge.bin)"},
      {"local header offset outside the file",
       [](const fs::path& zip, const fs::path&) {
         std::string z = build_zip({entry("first.txt", "first"), entry("gone.txt", "gone")});
         auto cd = z.find("PK\x01\x02", z.find("PK\x01\x02") + 4);
         // The highest byte of the little-endian offset at 42, which moves it to about 2 GiB, far
         // past the end of this small file.
         z[cd + 42 + 3] = '\x7f';
         write_file(zip, z);
       },
       "invalid Zip archive: Invalid local file header"},
      {"damaged second central header",
       [](const fs::path& zip, const fs::path&) {
         std::string z = around(entry("mid.txt", "mid"));
         auto cd = z.find("PK\x01\x02", z.find("PK\x01\x02") + 4);
         // Breaks the signature of the second header. The first header is good, yet nothing may be
         // written, which shows that the whole directory is read before any extraction.
         z[cd + 3] = 'X';
         write_file(zip, z);
       },
       "invalid Zip archive: Invalid central directory header", false, true},
      {"not a zip",
       [](const fs::path& zip, const fs::path&) {
         write_file(zip, "this is just text, not an archive\n");
       },
       "invalid Zip archive: Could not find central directory end", false, true},
      {"truncated archive (python)",
       [](const fs::path& zip, const fs::path& work) {
         python_zip(zip, "ZIP_DEFLATED", {{"a.txt", mixed_data(30000, 5)}}, work);
         std::string z = read_file(zip);
         // The end record without a comment is 22 bytes, so cutting 30 removes it and the last 8
         // bytes of the directory too.
         write_file(zip, z.substr(0, z.size() - 30));
       },
       "invalid Zip archive: Could not find central directory end", false, true},
  };
}

TEST(ZipExtract, RefusesBadArchivesWithClearTexts) {
  for (const RefusedCase& c : refused_cases()) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    fs::path zip = tmp.path() / "a.zip";
    c.make(zip, tmp.path());
    fs::path dest = tmp.path() / "dest";
    std::string err = extract_error(zip, dest);
    if (c.prefix_only)
      EXPECT_EQ(err.substr(0, c.error.size()), c.error);
    else
      EXPECT_EQ(err, c.error);
    if (c.writes_nothing) {
      // Not even the destination folder may have been created.
      EXPECT_FALSE(fs::exists(dest));
    } else {
      EXPECT_EQ(read_file(dest / "first.txt"), "first");
      // The failed entry leaves neither a partial file nor its temporary behind.
      EXPECT_EQ(names_in(dest), std::vector<std::string>{"first.txt"});
    }
  }
}

// ---- hostile names --------------------------------------------------------------------

TEST(ZipExtract, RefusesUnsafeNamesAndStopsThere) {
  // The name, and how the error text shows it (a NUL would end the text early).
  const std::vector<std::pair<std::string, std::string>> names = {
      {"../x", "../x"},
      {"a/../../x", "a/../../x"},
      {"..\\x", "..\\x"},
      {"/abs", "/abs"},
      {"\\abs", "\\abs"},
      {"C:\\x", "C:\\x"},
      {"C:/x", "C:/x"},
      {"//server/x", "//server/x"},
      {"dir/../../x/", "dir/../../x/"},  // a folder entry is checked the same way
      {std::string("n\0ul", 4), "n\\0ul"},
      {std::string("ok.txt\0../x", 11), "ok.txt\\0../x"},
  };
  for (const auto& [name, text] : names) {
    SCOPED_TRACE(text);
    TempDir tmp;
    // The extra level means that `../x` would land in `box`, still inside the temp folder, where
    // the walk below would see it.
    fs::path box = tmp.path() / "box";
    fs::path dest = box / "dest";
    write_file(tmp.path() / "a.zip", build_zip({entry("before.txt", "before"), entry(name, "evil"),
                                                entry("after.txt", "after")}));
    EXPECT_EQ(extract_error(tmp.path() / "a.zip", dest),
              "Refusing unsafe path in archive: " + text);
    EXPECT_EQ(read_file(dest / "before.txt"), "before");
    EXPECT_FALSE(fs::exists(dest / "after.txt"));
    // Nothing anywhere else in the temp folder but the archive and the destination.
    for (auto& it : fs::recursive_directory_iterator(tmp.path())) {
      fs::path p = it.path();
      // Allowed are the archive, `box` itself and any path that starts with the destination's.
      bool inside =
          p == tmp.path() / "a.zip" || p == box || p.string().rfind(dest.string(), 0) == 0;
      EXPECT_TRUE(inside) << p;
    }
    // An absolute name would escape the temp folder and be missed by the walk, so it is checked
    // separately.
    EXPECT_FALSE(fs::exists("/abs"));
    EXPECT_EQ(tree(dest).size(), 1u);
  }
}

TEST(ZipExtract, LinkEntryBecomesAFileAndCannotBeWrittenThrough) {
  TempDir tmp;
  fs::path dest = tmp.path() / "dest";
  // In a ZIP, the content of a link entry is the link's target. Restored as a link, this one would
  // lead from dest to the `outside` folder next to it.
  RawEntry link = entry("link", "../outside");
  link.external = std::uint32_t{0120777} << 16;  // S_IFLNK
  write_file(tmp.path() / "a.zip", build_zip({link, entry("link/escape.txt", "escaped")}));
  // The folder exists so that a write through a link would succeed and leave a file that the last
  // check can find.
  fs::create_directories(tmp.path() / "outside");
  EXPECT_EQ(
      extract_error(tmp.path() / "a.zip", dest),
      "Cannot extract link/escape.txt into " + dest.string() + ": Not a directory (os error 20)");
  EXPECT_FALSE(fs::is_symlink(dest / "link"));
  EXPECT_TRUE(fs::is_regular_file(dest / "link"));
  EXPECT_EQ(read_file(dest / "link"), "../outside");
  EXPECT_TRUE(fs::is_empty(tmp.path() / "outside"));
}

// ---- folders, files, names as bytes ---------------------------------------------------

TEST(ZipExtract, ToolWithoutFolderEntriesGetsItsFoldersAndNoExecuteBit) {
  TempDir tmp;
  RawEntry tool = entry("ffmpeg/bin/ffmpeg", "#!/bin/sh\necho fake\n", 8);
  tool.external = std::uint32_t{0100755}
                  << 16;  // the archive says executable; that is not restored
  write_file(tmp.path() / "a.zip", build_zip({tool}));
  fs::path dest = tmp.path() / "app";
  extract_all((tmp.path() / "a.zip").string(), dest.string());
  EXPECT_TRUE(fs::is_directory(dest / "ffmpeg" / "bin"));
  EXPECT_EQ(read_file(dest / "ffmpeg/bin/ffmpeg"), "#!/bin/sh\necho fake\n");
  struct stat st {};
  ASSERT_EQ(stat((dest / "ffmpeg/bin/ffmpeg").c_str(), &st), 0);
  // The umask can only be read by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the file must have mode 0644.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
  EXPECT_EQ(st.st_mode & 0111, 0u);
}

TEST(ZipExtract, FoldersSeparatorsAndRawNames) {
  TempDir tmp;
  const std::string utf8 = "\xe5\x90\x8d\xe5\x89\x8d/\xe3\x83\x95.txt";  // 名前/フ.txt
  const std::string cp437 = "cp437-\x81\xa2.txt";                        // not UTF-8, kept as bytes
  // The entries leave the UTF-8 flag unset, so the names below have to come through as bare bytes,
  // whatever their encoding.
  write_file(tmp.path() / "a.zip", build_zip({
                                       entry("docs/", ""),
                                       entry("win\\sub\\", ""),
                                       entry("win\\sub\\file.txt", "backslashes"),
                                       entry(utf8, "utf8"),
                                       entry(cp437, "cp437"),
                                       entry("./dot/x.txt", "dot"),
                                       entry("gone/../up.txt", "up"),
                                   }));
  fs::path dest = tmp.path() / "dest";
  extract_all((tmp.path() / "a.zip").string(), dest.string());
  EXPECT_TRUE(fs::is_directory(dest / "docs"));
  EXPECT_TRUE(fs::is_directory(dest / "win" / "sub"));
  EXPECT_EQ(read_file(dest / "win/sub/file.txt"), "backslashes");
  EXPECT_EQ(read_file(dest / utf8), "utf8");
  EXPECT_EQ(read_file(dest / cp437), "cp437");
  EXPECT_EQ(read_file(dest / "dot/x.txt"), "dot");
  EXPECT_EQ(read_file(dest / "up.txt"), "up");
  // The `..` is resolved in the name before any folder is made, so `gone` never comes into being.
  EXPECT_FALSE(fs::exists(dest / "gone"));
  EXPECT_EQ(tree(dest).size(), 5u);
}

TEST(ZipExtract, OverwritesNamedFilesAndLeavesOthersAlone) {
  TempDir tmp;
  fs::path dest = tmp.path() / "dest";
  // Longer than the new content, so writing over it without cutting it short would leave an old
  // tail behind.
  write_file(dest / "over.txt", "an older and much longer content");
  write_file(dest / "keep.txt", "keep me");
  write_file(tmp.path() / "a.zip", build_zip({entry("over.txt", "new", 8)}));
  extract_all((tmp.path() / "a.zip").string(), dest.string());
  EXPECT_EQ(read_file(dest / "over.txt"), "new");
  EXPECT_EQ(read_file(dest / "keep.txt"), "keep me");
}

TEST(ZipExtract, FileEntryWhereAFolderIsFailsWithTheOsText) {
  TempDir tmp;
  fs::path dest = tmp.path() / "dest";
  // Unlike an older file, a folder at the entry's name is not replaced. The entry fails with the
  // system's own error.
  fs::create_directories(dest / "taken");
  write_file(tmp.path() / "a.zip", build_zip({entry("taken", "x")}));
  EXPECT_EQ(extract_error(tmp.path() / "a.zip", dest),
            "Cannot extract taken into " + dest.string() + ": Is a directory (os error 21)");
}

TEST(ZipExtract, MissingUnreadableAndEmptyArchives) {
  TempDir tmp;
  fs::path dest = tmp.path() / "dest";
  // The texts name the file they are about.
  EXPECT_EQ(extract_error(tmp.path() / "missing.zip", dest),
            "Cannot open " + (tmp.path() / "missing.zip").string() +
                ": No such file or directory (os error 2)");
  EXPECT_EQ(extract_error(tmp.path(), dest),
            "Cannot open " + tmp.str() + ": Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(dest));

  python_zip(tmp.path() / "empty.zip", "ZIP_DEFLATED", {}, tmp.path());
  // An archive without entries is just the 22-byte end record. It unpacks without error, and no
  // destination is created for it.
  ASSERT_EQ(fs::file_size(tmp.path() / "empty.zip"), 22u);
  EXPECT_NO_THROW(extract_all((tmp.path() / "empty.zip").string(), dest.string()));
  EXPECT_FALSE(fs::exists(dest));
}

TEST(ZipExtract, LimitsStopRunawayOutputAndHugeDictionaries) {
  TempDir tmp;
  std::string data = mixed_data(300 * 1024, 6);
  write_file(tmp.path() / "a.zip", build_zip({entry("big.bin", data, 93)}));
  // 300 * 1024 is 307200, over the limit of 100000. The sizes in the directory are enough to
  // refuse it, so the output folder is never made.
  EXPECT_EQ(
      extract_error(tmp.path() / "a.zip", tmp.path() / "out", Limits{.max_output_bytes = 100000}),
      "Refusing archive: it unpacks to 307200 bytes, more than the limit of 100000 bytes");
  EXPECT_FALSE(fs::exists(tmp.path() / "out"));
  // xz preset 6 needs an 8 MiB dictionary.
  write_file(tmp.path() / "x.zip", build_zip({entry("big.bin", data, 95)}));
  EXPECT_EQ(extract_error(tmp.path() / "x.zip", tmp.path() / "out",
                          Limits{.max_decoder_memory = 1 << 20}),
            "invalid Zip archive: corrupt XZ data in big.bin: needs more memory than allowed");
  // With the program's limits the same archives unpack.
  EXPECT_NO_THROW(extract_all((tmp.path() / "x.zip").string(), (tmp.path() / "out").string()));
  // Uses the same destination as the two refused attempts, so they must not have left anything
  // that gets in the way.
  EXPECT_TRUE(read_file(tmp.path() / "out" / "big.bin") == data);
}

// `count` entries e0, e1, ... whose central records all point at one deflated `content`.
std::string shared_stream_zip(std::size_t count, const std::string& content) {
  std::vector<RawEntry> entries;
  for (std::size_t i = 0; i < count; ++i) {
    // The content is compressed once and the first entry is then copied. The copies carry the
    // compressed bytes too, but build_zip writes no local record for them, so each adds only a
    // directory record.
    RawEntry e = i == 0 ? entry("e0", content, 8) : entries.front();
    e.name = "e" + std::to_string(i);
    e.shares_first = i > 0;
    entries.push_back(e);
  }
  return build_zip(entries);
}

// The program's ceilings: 1 GiB unpacked and 10000 entries. An archive above either is
// refused before anything is written, however small it is on disk.
TEST(ZipExtract, ProgramLimitsRefuseSmallArchivesThatUnpackHuge) {
  TempDir tmp;
  fs::path dest = tmp.path() / "dest";
  // 2000 entries sharing one deflated MiB: 2 GB out of about 100 KB.
  write_file(tmp.path() / "bomb.zip", shared_stream_zip(2000, std::string(1 << 20, 'x')));
  // Makes sure that the archive really is small, so the refusal cannot come from its size on disk.
  EXPECT_LT(fs::file_size(tmp.path() / "bomb.zip"), 150'000u);
  EXPECT_EQ(
      extract_error(tmp.path() / "bomb.zip", dest),
      "Refusing archive: it unpacks to 2097152000 bytes, more than the limit of 1073741824 bytes");
  EXPECT_FALSE(fs::exists(dest));

  // With empty content the unpacked size is 0, so only the number of entries can be over a limit.
  write_file(tmp.path() / "many.zip", shared_stream_zip(10001, ""));
  EXPECT_EQ(extract_error(tmp.path() / "many.zip", dest),
            "Refusing archive: it holds 10001 entries, more than the limit of 10000");
  EXPECT_FALSE(fs::exists(dest));
}

TEST(ZipExtract, ArchivesAtTheLimitsUnpackAndOneMoreIsRefused) {
  struct Case {
    const char* label;
    std::vector<RawEntry> entries;
    std::string error;  // empty: unpacks
  };
  // The first case meets both limits exactly: 4 + 6 bytes and three entries, the folder included.
  // The second has 4 + 7 = 11 bytes, and the third holds only 3 bytes but four entries, so each
  // breaks one limit.
  const Limits limits{.max_output_bytes = 10, .max_entries = 3};
  const std::vector<Case> cases = {
      {"10 bytes", {entry("a", "four"), entry("b", "six..."), entry("c/", "")}, ""},
      {"11 bytes",
       {entry("a", "four"), entry("b", "seven..")},
       "Refusing archive: it unpacks to 11 bytes, more than the limit of 10 bytes"},
      {"4 entries",
       {entry("a", "1"), entry("b", "2"), entry("c", "3"), entry("d/", "")},
       "Refusing archive: it holds 4 entries, more than the limit of 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    write_file(tmp.path() / "a.zip", build_zip(c.entries));
    fs::path dest = tmp.path() / "dest";
    EXPECT_EQ(extract_error(tmp.path() / "a.zip", dest, limits),
              c.error.empty() ? "(no error)" : c.error);
    if (c.error.empty()) {
      EXPECT_EQ(read_file(dest / "b"), "six...");
    } else {
      EXPECT_FALSE(fs::exists(dest));
    }
  }
}

// ---- what already sits in the destination ---------------------------------------------

// A link in the destination is never written through. At a file's own name it is replaced
// by the file (so a tool linked to the system's copy gets its own file); where a folder is
// needed the entry is refused and the link stays.
TEST(ZipExtract, LinksInTheDestinationAreNeverFollowed) {
  struct Case {
    const char* label;
    // Each pair is the link's place in dest and its target. An empty target means the `outside`
    // folder itself, and "missing" gives a link to nothing.
    std::vector<std::pair<std::string, std::string>> links;  // in dest, to a path below outside
    std::vector<RawEntry> entries;
    std::string error;                         // empty: unpacks
    std::map<std::string, std::string> files;  // regular files expected in dest
  };
  const std::vector<Case> cases = {
      {"file link",
       {{"tool", "target"}},
       {entry("tool", "from the archive", 8)},
       "",
       {{"tool", "from the archive"}}},
      {"file link deeper",
       {{"ffmpeg/bin/ffmpeg", "target"}},
       {entry("ffmpeg/bin/ffmpeg", "packaged ffmpeg")},
       "",
       {{"ffmpeg/bin/ffmpeg", "packaged ffmpeg"}}},
      {"dangling file link", {{"new", "missing"}}, {entry("new", "made")}, "", {{"new", "made"}}},
      {"folder link",
       {{"lnkdir", ""}},
       {entry("ok.txt", "ok"), entry("lnkdir/planted.txt", "planted")},
       "Refusing to extract lnkdir/planted.txt through the link lnkdir",
       {{"ok.txt", "ok"}}},
      {"folder link deeper",
       {{"a/b", ""}},
       {entry("a/b/c/d.txt", "planted")},
       "Refusing to extract a/b/c/d.txt through the link a/b",
       {}},
      {"folder entry at a link",
       {{"lnkdir", ""}},
       {entry("lnkdir/sub/", "")},
       "Refusing to extract lnkdir/sub/ through the link lnkdir",
       {}},
      {"dangling folder link",
       {{"gone", "missing"}},
       {entry("gone/x.txt", "planted")},
       "Refusing to extract gone/x.txt through the link gone",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    fs::path dest = tmp.path() / "dest";
    fs::path outside = tmp.path() / "outside";
    write_file(outside / "target", "system copy");
    for (const auto& [at, to] : c.links) {
      fs::create_directories((dest / at).parent_path());
      // Creating a link does not need its target to exist, which is what the dangling cases use.
      fs::create_symlink(outside / to, dest / at);
    }
    write_file(tmp.path() / "a.zip", build_zip(c.entries));
    EXPECT_EQ(extract_error(tmp.path() / "a.zip", dest), c.error.empty() ? "(no error)" : c.error);
    // Nothing changed outside the destination.
    EXPECT_EQ(names_in(outside), std::vector<std::string>{"target"});
    EXPECT_EQ(read_file(outside / "target"), "system copy");
    // `tree` reads through file links, so an untouched link would show the system copy's content
    // here. The next line makes sure that the files are real ones.
    EXPECT_EQ(tree(dest), c.files);
    for (const auto& [name, content] : c.files) EXPECT_FALSE(fs::is_symlink(dest / name)) << name;
    if (!c.error.empty()) {
      // After a refusal the link must still be there, neither removed nor turned into a folder.
      for (const auto& [at, to] : c.links) EXPECT_TRUE(fs::is_symlink(dest / at)) << at;
    }
  }
}

// A tool that is running (a probe still at work) is replaced, not opened for writing, which
// the system refuses for a running program ("Text file busy").
TEST(ZipExtract, ReplacesAProgramThatIsRunning) {
  TempDir tmp;
  fs::path dest = tmp.path() / "dest";
  fs::path tool = dest / "ffmpeg" / "bin" / "ffprobe";
  fs::create_directories(tool.parent_path());
  // A real program is needed, since the system refuses writes only to the file that is being
  // executed. For a script that would be the interpreter.
  fs::copy_file("/bin/sleep", tool);
  ::chmod(tool.c_str(), 0755);
  std::string path = tool.string();
  // posix_spawn takes pointers to writable characters, so the argument is an array of its own.
  char arg[] = "60";
  char* argv[] = {path.data(), arg, nullptr};
  pid_t pid = -1;
  // posix_spawn returns once the program runs.
  ASSERT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
  write_file(tmp.path() / "a.zip", build_zip({entry("ffmpeg/bin/ffprobe", "new ffprobe", 8)}));
  // The result is kept and checked only after the child has been killed and reaped, so a failed
  // check leaves no process behind.
  std::string error = extract_error(tmp.path() / "a.zip", dest);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(error, "(no error)");
  EXPECT_EQ(read_file(tool), "new ffprobe");
  // The new file is the only one in the folder, so no temporary has been left beside it.
  EXPECT_EQ(names_in(tool.parent_path()), std::vector<std::string>{"ffprobe"});
}

TEST(ZipExtract, AFifoAsTheArchiveIsRefusedWithoutWaiting) {
  TempDir tmp;
  fs::path fifo = tmp.path() / "a.zip";
  // Opening a FIFO for reading normally blocks until a writer opens it, and here none comes. The
  // reader therefore has to find out the file type without such a wait.
  kestrune::testing::make_fifo(fifo);
  std::string error;
  ASSERT_TRUE(kestrune::testing::returns_without_waiting(
      fifo, [&] { error = extract_error(fifo, tmp.path() / "dest"); }));
  EXPECT_EQ(error, fifo.string() + " is not a regular file");
  EXPECT_FALSE(fs::exists(tmp.path() / "dest"));
}

// ---- through the command table ----------------------------------------------------------

TEST(ZipExtract, UnzipFileCommandRejectsUnsafeNameAfterEarlierEntries) {
  TempDir tmp;
  fs::path dest = tmp.path() / "box" / "dest";
  write_file(tmp.path() / "a.zip", build_zip({entry("before.txt", "before", 8),
                                              entry("../x", "evil"), entry("after.txt", "after")}));
  nlohmann::json args = {{"zipPath", (tmp.path() / "a.zip").string()}, {"destDir", dest.string()}};
  // The data folder is moved into the temp folder, so the tool does not touch that of the user
  // running the tests.
  auto r = run({KESTRUNE_INVOKE, "unzip_file", args.dump()},
               {{"XDG_DATA_HOME", (tmp.path() / "xdg").string()}});
  // A refused archive still ends the tool with status 0, and the failure is reported only in the
  // JSON line checked next.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"err\":\"Refusing unsafe path in archive: ../x\"}\n");
  EXPECT_EQ(read_file(dest / "before.txt"), "before");
  EXPECT_FALSE(fs::exists(dest / "after.txt"));
  // Where `../x` would have landed, one level above the destination.
  EXPECT_FALSE(fs::exists(tmp.path() / "box" / "x"));
}

}  // namespace
}  // namespace kestrune::zip
