/*
 * Resolves a request path to an embedded file: the part from the first ? or # is cut, leading
 * slashes go, and the rest must match exactly.
 */
#include "shell/assets.hpp"

namespace kestrune::shell {

const Asset* find_asset(std::span<const Asset> table, std::string_view p) {
  auto cut = p.find_first_of("?#");
  if (cut != std::string_view::npos) p = p.substr(0, cut);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  if (p.empty()) p = "index.html";
  for (const auto& a : table)
    if (a.path == p) return &a;
  return nullptr;
}

}  // namespace kestrune::shell
