#include "zip_reader.hpp"

#include <stdexcept>

namespace kestrune::zip {

std::optional<std::string> safe_relative_path(std::string_view) { return std::nullopt; }

void extract_all(const std::string&, const std::string&) {
  throw std::runtime_error("not implemented yet");
}

}  // namespace kestrune::zip
