// The embedded page: a table of files generated from ui/dist at build time.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace kestrune::shell {

struct Asset {
  std::string_view path;  // relative to the page root, "/"-separated ("index.html", "assets/x.js")
  const unsigned char* data;
  std::size_t size;
};

// The file for a request path ("/", "/index.html", "/assets/x.js?v=1"); "/" is index.html.
// Null when there is none.
const Asset* find_asset(std::span<const Asset> table, std::string_view request_path);

}  // namespace kestrune::shell
