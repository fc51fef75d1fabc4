// The per-thread generator behind every drawn value of the argument list.
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>

#include "ffmpeg_builder.hpp"

namespace kestrune::ffmpeg_builder::random {

namespace {

std::mt19937_64 seeded_from_os() {
  std::array<std::uint32_t, 16> seed{};
  auto* bytes = reinterpret_cast<unsigned char*>(seed.data());
  std::size_t got = 0;
  while (got < sizeof seed) {
    const ssize_t n = ::getrandom(bytes + got, sizeof seed - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // No getrandom (very old kernel): the library's own device source.
      std::random_device dev;
      for (auto& word : seed) word = dev();
      break;
    }
  }
  std::seed_seq seq(seed.begin(), seed.end());
  return std::mt19937_64(seq);
}

std::mt19937_64& engine() {
  thread_local std::mt19937_64 gen = seeded_from_os();
  return gen;
}

}  // namespace

double real_at(double a, double b, std::uint64_t step) {
  if (step == 0 || a == b) return a;
  if (step >= kUnitSteps) return b;
  const double t = static_cast<double>(step) * 0x1p-53;  // exact: step < 2^53
  // lerp is exact at the ends and monotonic; the clamp guards the last ulp.
  return std::clamp(std::lerp(a, b, t), a, b);
}

double uniform_real(double a, double b) {
  if (a > b) std::swap(a, b);
  if (a == b) return a;
  // A closed grid of 2^53 + 1 points: both ends come out, unlike uniform_real_distribution.
  std::uniform_int_distribution<std::uint64_t> steps(0, kUnitSteps);
  return real_at(a, b, steps(engine()));
}

std::int64_t uniform_int(std::int64_t a, std::int64_t b) {
  if (a > b) std::swap(a, b);
  return std::uniform_int_distribution<std::int64_t>(a, b)(engine());
}

}  // namespace kestrune::ffmpeg_builder::random
