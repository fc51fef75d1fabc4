// Helpers of the update and download tests: calling a command with its events.
#pragma once

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.hpp"

namespace kestrune::testing {

struct Event {
  std::string name;
  nlohmann::ordered_json payload;
};

struct CallResult {
  commands::Answer answer;
  std::vector<Event> events;
};

// Runs one command through the dispatcher and waits for its answer.
inline CallResult call_with_events(std::string_view name, const nlohmann::json& args) {
  auto events = std::make_shared<std::vector<Event>>();
  auto lock = std::make_shared<std::mutex>();
  auto ctx = std::make_shared<commands::Context>();
  ctx->emit = [events, lock](const std::string& n, const nlohmann::ordered_json& p) {
    std::lock_guard g(*lock);
    events->push_back({n, p});
  };
  std::promise<commands::Answer> done;
  auto fut = done.get_future();
  commands::dispatch(ctx, name, args, [&done](commands::Answer a) { done.set_value(std::move(a)); });
  CallResult r;
  r.answer = fut.get();
  std::lock_guard g(*lock);
  r.events = *events;
  return r;
}

}  // namespace kestrune::testing
