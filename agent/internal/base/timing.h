// Per-frame timing lines for latency analysis, written only when the environment variable
// QUORVANE_FRAME_TIMING is set to something other than empty or "0". Instants are microseconds
// on the wall clock, so that lines of the host process, of the service and a browser's
// performance.timeOrigin + now() can be set against each other on one machine. Diagnostics only:
// timed rules take their time from Clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace base::timing {

// Read once per process; any thread.
inline bool enabled() {
  static const bool kOn = [] {
    const char* v = std::getenv("QUORVANE_FRAME_TIMING");
    return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
  }();
  return kOn;
}

inline int64_t wallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace base::timing
