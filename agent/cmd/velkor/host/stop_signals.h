// The host process's answer to being asked to end (SIGTERM from the supervisor, SIGINT or SIGHUP
// from a terminal): the session stops as if its caller had stopped it, so uploads are cleaned up,
// held keys released and the relay gets its normal close before the process ends.
#pragma once

#include <atomic>
#include <stop_token>
#include <thread>

namespace velkor {

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread. Call it before any thread starts:
// threads inherit the mask, and a thread without it would let the default action end the process.
void blockStopSignals();

// While it lives, a thread waits for the blocked stop signals and requests `source`'s stop on
// each one. The signals stay blocked afterwards, so a late one no longer ends the process.
class StopSignalWatch {
 public:
  explicit StopSignalWatch(std::stop_source source);
  ~StopSignalWatch();
  StopSignalWatch(const StopSignalWatch&) = delete;
  StopSignalWatch& operator=(const StopSignalWatch&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread waiter_;
};

}  // namespace velkor
