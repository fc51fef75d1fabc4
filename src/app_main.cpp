#include <cstdio>
#include <exception>

#include "main.hpp"

namespace kestrune {

// Until the window exists the program runs its setup headless and says so.
int main(int argc, char** argv) {
  try {
    std::string work_dir = prepare(argc > 0 ? argv[0] : "kestrune");
    std::fprintf(stderr, "kestrune: setup done in %s (no window in this build yet)\n", work_dir.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kestrune: start-up failed: %s\n", e.what());
    return 1;
  }
}

}  // namespace kestrune

int main(int argc, char** argv) { return kestrune::main(argc, argv); }
