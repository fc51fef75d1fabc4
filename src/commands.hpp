// The command table: the named commands the page calls, with their argument reading,
// and whether each runs on the calling thread or as a task on the runtime.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_types.hpp"

namespace kestrune::commands {

using nlohmann::json;
enum class Mode { Sync, Async };

struct Entry {
  std::string_view name;
  Mode mode;
};

// Every command, in table order.
const std::vector<Entry>& table();

// Runs the named command. Sync commands answer before dispatch returns; async ones start a
// task on the runtime and answer from one of its threads.
void dispatch(const ContextPtr& ctx, std::string_view name, const json& args, Reply reply);

// Reads the arguments of one command, rejecting with
// "invalid args `{key}` for command `{command}`: {reason}".
class Args {
 public:
  Args(std::string_view command, const json& args) : command_(command), args_(args) {}

  std::string string(std::string_view key) const;
  // A string that names a file; one holding a NUL character is refused.
  std::string path(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<std::uint64_t> optional_u64(std::string_view key) const;
  std::optional<std::uint32_t> optional_u32(std::string_view key) const;
  std::optional<std::string> optional_string(std::string_view key) const;
  const json& value(std::string_view key) const;  // any JSON value, required

 private:
  const json* find(std::string_view key) const;
  [[noreturn]] void fail(std::string_view key, const std::string& reason) const;
  const json& required(std::string_view key) const;
  template <class F>
  auto read(std::string_view key, const json& v, F f) const -> decltype(f(v));

  std::string_view command_;
  const json& args_;
};

}  // namespace kestrune::commands
