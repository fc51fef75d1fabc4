/*
 * Splits the text at line feeds and turns each file: line into a decoded path through GLib,
 * keeping the order and any duplicates. A line that fails a check is skipped and the rest still
 * count.
 */
#include "shell/uri_list.hpp"

#include <glib.h>

namespace kestrune::shell {

std::vector<std::string> local_paths_of_uri_list(std::string_view uri_list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < uri_list.size()) {
    std::size_t end = uri_list.find('\n', start);
    if (end == std::string_view::npos) end = uri_list.size();
    std::string line(uri_list.substr(start, end - start));
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.pop_back();
    std::size_t lead = line.find_first_not_of(" \t");
    if (lead == std::string::npos || line[lead] == '#') continue;
    line.erase(0, lead);
    // GLib reads a C string, so a NUL inside the line would cut it short and name a different
    // file.
    if (line.find('\0') != std::string::npos) continue;
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(line.c_str(), &host, nullptr);
    bool local = path && (!host || std::string_view(host) == "localhost");
    if (local) out.emplace_back(path);
    g_free(host);
    g_free(path);
  }
  return out;
}

}  // namespace kestrune::shell
