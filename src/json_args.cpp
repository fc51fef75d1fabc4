/*
 * Reads typed values out of parsed JSON and throws ReadError when the type or the range does not
 * fit. The readers test the type before they convert, and build their error text through describe,
 * so a message names both what was found and what was wanted. nests_deeper_than and copy_flat deal
 * with deep nesting without recursion: one counts brackets in raw text, the other walks a parsed
 * value with a work list on the heap.
 */
#include "json_args.hpp"

#include <limits>
#include <utility>
#include <vector>

#include "numfmt.hpp"
#include "text.hpp"

namespace kestrune::json_args {

namespace {
// short_form writes whole values without a point, so 24.0 arrives as "24" and leaves as "24.0",
// which keeps it apart from the integer 24 in a message. "inf", "-inf" and "NaN" stay as they are.
std::string float_text(double d) {
  std::string s = numfmt::short_form(d);
  if (s.find('.') == std::string::npos && s.find("inf") == std::string::npos && s != "NaN")
    s += ".0";
  return s;
}
}  // namespace

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case json::value_t::number_float:
      return "floating point `" + float_text(v.get<double>()) + "`";
    // A value of megabytes is not echoed whole.
    case json::value_t::string:
      return "string " + text::debug_quote(text::clip(v.get_ref<const std::string&>()));
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    case json::value_t::binary:
      return "byte array";
    case json::value_t::discarded:
      return "null";
  }
  return "null";
}

std::string invalid_type(const json& v, std::string_view what) {
  return "invalid type: " + describe(v) + ", expected " + std::string(what);
}

std::string invalid_value(const json& v, std::string_view what) {
  return "invalid value: " + describe(v) + ", expected " + std::string(what);
}

std::string read_string(const json& v) {
  if (!v.is_string()) throw ReadError(invalid_type(v, "a string"));
  return v.get<std::string>();
}

std::string read_path(const json& v) {
  std::string s = read_string(v);
  // std::string stores its length, so a NUL in the middle is still there to be found.
  if (s.find('\0') != std::string::npos)
    throw ReadError(invalid_value(v, "a path without NUL characters"));
  return s;
}

bool read_bool(const json& v) {
  if (!v.is_boolean()) throw ReadError(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

namespace {
// Values built in C++ from a non-negative int are stored signed; parsed ones unsigned.
bool non_negative_integer(const json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}
}  // namespace

std::uint64_t read_u64(const json& v) {
  // A negative integer has the right type but the wrong range: -1 gives "invalid value", while 1.5
  // or "1" gives "invalid type".
  if (non_negative_integer(v)) return v.get<std::uint64_t>();
  if (v.is_number_integer()) throw ReadError(invalid_value(v, "u64"));
  throw ReadError(invalid_type(v, "u64"));
}

std::uint32_t read_u32(const json& v) {
  if (non_negative_integer(v)) {
    auto n = v.get<std::uint64_t>();
    // The number is read with 64 bits and compared before the cast, which would turn 4294967296
    // into 0.
    if (n > std::numeric_limits<std::uint32_t>::max()) throw ReadError(invalid_value(v, "u32"));
    return static_cast<std::uint32_t>(n);
  }
  if (v.is_number_integer()) throw ReadError(invalid_value(v, "u32"));
  throw ReadError(invalid_type(v, "u32"));
}

std::string dump(const json& v, int indent) {
  return v.dump(indent, ' ', false, json::error_handler_t::replace);
}

bool nests_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;  // the escaped character cannot end the string
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 1, "[][]" passes because depth falls back to 0 between the pairs, and "[["
      // stops at its second bracket.
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A closing bracket without an opener is ignored, since the unsigned depth would wrap below
      // zero.
      --depth;
    }
  }
  return false;
}

// Each work item pairs a source value with the slot that receives it. The slots do not depend on
// each other, so taking items from the back of the list does not change the result.
json copy_flat(const json& src) {
  json out;
  std::vector<std::pair<const json*, json*>> todo{{&src, &out}};
  while (!todo.empty()) {
    auto [from, to] = todo.back();
    todo.pop_back();
    if (from->is_array()) {
      *to = json::array();
      auto& arr = to->get_ref<json::array_t&>();
      arr.resize(from->size());  // sized once, so the element pointers stay valid
      for (std::size_t i = 0; i < arr.size(); ++i) todo.emplace_back(&(*from)[i], &arr[i]);
    } else if (from->is_object()) {
      *to = json::object();
      auto& obj = to->get_ref<json::object_t&>();
      for (const auto& [k, v] : from->get_ref<const json::object_t&>())
        todo.emplace_back(&v, &obj[k]);  // map nodes never move
    } else {
      *to = *from;
    }
  }
  return out;
}

}  // namespace kestrune::json_args
