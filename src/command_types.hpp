// What commands and their handlers exchange with the host: values, answers, events and the
// rejection type. Handlers include this alone; the command table lives in commands.hpp.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace kestrune::commands {

// Answers keep their members in the order they were built: records in declared order,
// generic values (converted from json) in ascending key order.
using Value = nlohmann::ordered_json;

// A JSON value, or one error text the page receives as the rejection.
// Its implicit moves go through nlohmann::json's, which do not throw.
struct Answer {  // NOLINT(bugprone-exception-escape)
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

// A rejection raised by argument reading or a handler; the text goes to the page unchanged.
struct CommandError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace kestrune::commands
