// An emulated network link for the relay: a one-way delay, a bandwidth and a jitter, applied to
// each direction of a session's traffic on its own, so that the demo and the latency benchmark
// can show a loopback session as it would run over a real line. Off unless configured.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>

#include "base/clock.h"

namespace devservice {

struct LinkOptions {
  std::chrono::nanoseconds delay{0};   // one way
  uint64_t bitsPerSecond = 0;          // 0: unlimited
  std::chrono::nanoseconds jitter{0};  // extra delay, evenly spread over [0, jitter]
  bool active() const { return delay.count() > 0 || bitsPerSecond > 0 || jitter.count() > 0; }
};

// One direction of a link. Not thread-safe: the service's I/O thread only.
class LinkDirection {
 public:
  explicit LinkDirection(LinkOptions options, uint64_t seed = 1) : opt_(options), rng_(seed) {}

  // When a message of `bytes` handed over at `now` has fully arrived at the far end: it goes on
  // the line once the ones before it have (the line sends one message at a time at the
  // bandwidth), and takes the delay and a jitter to travel. Messages never overtake each other,
  // as on one TCP connection.
  base::Clock::time_point arrival(size_t bytes, base::Clock::time_point now);

 private:
  LinkOptions opt_;
  std::mt19937_64 rng_;
  base::Clock::time_point lineFree_{};
  base::Clock::time_point lastArrival_{};
};

}  // namespace devservice
