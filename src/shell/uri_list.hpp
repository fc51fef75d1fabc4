// Reading a drag payload: the files a text/uri-list names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::shell {

// The local paths named by a text/uri-list (what a file manager offers when files are
// dragged): file: addresses on this machine, decoded; comments, other schemes and other
// hosts are left out.
std::vector<std::string> local_paths_of_uri_list(std::string_view uri_list);

}  // namespace kestrune::shell
