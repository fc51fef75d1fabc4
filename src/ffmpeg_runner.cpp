#include "ffmpeg_runner.hpp"

namespace kestrune::ffmpeg_runner {

std::atomic<std::uint64_t> BATCH_TOKEN{1};

}  // namespace kestrune::ffmpeg_runner
