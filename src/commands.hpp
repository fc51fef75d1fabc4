// The command table: the named commands the page calls, with their argument reading,
// and whether each runs on the calling thread or as a task on the runtime.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrune::commands {

using nlohmann::json;
// Answers keep their members in the order they were built: records in declared order,
// generic values (converted from json) in ascending key order.
using Value = nlohmann::ordered_json;

// A JSON value, or one error text the page receives as the rejection.
struct Answer {
  bool ok = true;
  Value value;
  std::string error;

  static Answer success(Value v) { return {true, std::move(v), {}}; }
  static Answer failure(std::string e) { return {false, nullptr, std::move(e)}; }
};

using Reply = std::function<void(Answer)>;
// Payload keys keep their order: records such as a download's progress have a declared one.
using Emit = std::function<void(const std::string& event, const Value& payload)>;

// What handlers may use of their host: events to every window.
struct Context {
  Emit emit;
};
using ContextPtr = std::shared_ptr<const Context>;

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

// A rejection raised by argument reading or a handler; the text goes to the page unchanged.
struct CommandError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace kestrune::commands
