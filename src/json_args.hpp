// Reading typed values out of JSON with the reader's error texts
// ("invalid type: integer `5`, expected a string").
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrune::json_args {

using nlohmann::json;

// What a value is, in the reader's words: "integer `5`", "floating point `24.0`",
// "string \"x\"", "boolean `true`", "null", "sequence", "map".
std::string describe(const json& v);

// "invalid type: {describe(v)}, expected {what}"
std::string invalid_type(const json& v, std::string_view what);
// "invalid value: {describe(v)}, expected {what}"
std::string invalid_value(const json& v, std::string_view what);

// A reason why one value could not be read.
struct ReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string read_string(const json& v);
// A text that names a file. The system cuts a path at its first NUL, so one holding a NUL
// would reach another file than the one named: refused.
std::string read_path(const json& v);
bool read_bool(const json& v);
std::uint64_t read_u64(const json& v);
std::uint32_t read_u32(const json& v);

// Serialises for the page and the logs; invalid UTF-8 is replaced, never thrown.
std::string dump(const json& v, int indent = -1);

// How deeply text from the page may nest. json's copy, comparison and dump recurse once per
// level, so a deeper value could exhaust a thread's stack.
inline constexpr std::size_t kMaxDepth = 512;

// True when the JSON text opens more than `limit` arrays or objects inside each other.
// Looks only at the brackets outside strings, without recursion; the text need not be valid.
bool nests_deeper_than(std::string_view text, std::size_t limit = kMaxDepth);

// A copy made without recursion, whatever the depth of `v`.
json copy_flat(const json& v);

}  // namespace kestrune::json_args
