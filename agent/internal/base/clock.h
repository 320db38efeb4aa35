// The injectable clock behind every timed rule (reconnect pauses, keep-alive, restarts, pacing,
// flow control, time-outs, double clicks). Production code takes a Clock& and never reads
// std::chrono clocks or sleeps directly; tests hand in a fake clock
// (testing/base/fake_clock.h) and move time by hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

namespace base {

class Clock {
 public:
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;

  // Waits on `cv` (whose notifiers change the state `pred` reads under the mutex held by `lock`)
  // until pred() holds, `deadline` has passed on this clock, or `st` is stopped. Returns pred().
  virtual bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                         std::stop_token st, time_point deadline,
                         const std::function<bool()>& pred) = 0;

  // Sleeps for `d` on this clock. Returns false when `st` was stopped first.
  bool sleepFor(duration d, std::stop_token st);
  bool sleepUntil(time_point deadline, std::stop_token st);

  // The process's monotonic clock.
  static Clock& real();
};

}  // namespace base
