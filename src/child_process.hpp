// Starting child processes by bare name through PATH, never through a shell.
#pragma once

#include <string>
#include <vector>

namespace kestrune::child_process {

// Runs argv[0] (looked up in PATH) with the given arguments and waits for it on the calling
// thread. The standard streams are inherited unless `quiet`, which sends them to /dev/null.
// Returns the wait status; throws std::system_error when the program cannot be started.
int run_and_wait(const std::vector<std::string>& argv, bool quiet = false);

}  // namespace kestrune::child_process
