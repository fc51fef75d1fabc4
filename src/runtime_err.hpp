// The error of the service client and of the commands built on it.
#pragma once

#include <stdexcept>
#include <string>

namespace kestrune {

// Pairs the text with a Kind, so a handler can tell failures apart without comparing strings.
class RunTimeError : public std::runtime_error {
 public:
  enum class Kind { Http, Io, Json, Message, NotFound };

  // NotFound has a fixed text and drops the one passed in: not_found() hands over an empty string,
  // yet what() reads "NotFound".
  RunTimeError(Kind kind, std::string text)
      : std::runtime_error(kind == Kind::NotFound ? "NotFound" : std::move(text)), kind_(kind) {}

  static RunTimeError http(std::string t) { return {Kind::Http, std::move(t)}; }
  static RunTimeError io(std::string t) { return {Kind::Io, std::move(t)}; }
  static RunTimeError json(std::string t) { return {Kind::Json, std::move(t)}; }
  static RunTimeError message(std::string t) { return {Kind::Message, std::move(t)}; }
  static RunTimeError not_found() { return {Kind::NotFound, {}}; }

  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

}  // namespace kestrune
