#include "link.h"

#include <algorithm>

namespace devservice {

base::Clock::time_point LinkDirection::arrival(size_t bytes, base::Clock::time_point now) {
  const auto start = std::max(now, lineFree_);
  std::chrono::nanoseconds onLine{0};
  if (opt_.bitsPerSecond > 0) {
    // In whole nanoseconds, rounded up so a tiny message still takes time on a slow line.
    const long double ns = static_cast<long double>(bytes) * 8 * 1e9L / opt_.bitsPerSecond;
    onLine = std::chrono::nanoseconds(static_cast<int64_t>(ns + 0.999L));
  }
  lineFree_ = start + onLine;
  std::chrono::nanoseconds jitter{0};
  if (opt_.jitter.count() > 0) {
    jitter = std::chrono::nanoseconds(
        std::uniform_int_distribution<int64_t>(0, opt_.jitter.count())(rng_));
  }
  lastArrival_ = std::max(lastArrival_, lineFree_ + opt_.delay + jitter);
  return lastArrival_;
}

}  // namespace devservice
