// Running FFmpeg jobs and stopping batches.
#pragma once

#include <atomic>
#include <cstdint>

namespace kestrune::ffmpeg_runner {

// The current batch; stop_ffmpeg advances it so jobs of older batches do not start.
extern std::atomic<std::uint64_t> BATCH_TOKEN;

}  // namespace kestrune::ffmpeg_runner
