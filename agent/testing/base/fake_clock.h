// The fake clock of the tests: time moves only when a test says so.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "base/clock.h"

namespace base {

// A clock whose time moves only when a test says so. Thread-safe.
class FakeClock final : public Clock {
 public:
  FakeClock();
  ~FakeClock() override;

  time_point now() const override;
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 std::stop_token st, time_point deadline,
                 const std::function<bool()>& pred) override;

  // Moves time forward and wakes every waiter so it can look at the new time.
  void advance(duration d);
  // Blocks the calling (test) thread until at least `n` threads wait on this clock for a deadline
  // that has not yet come (a waiter whose deadline has passed is about to return and does not
  // count). Lets a test step time only after the code under test has started its wait.
  void blockUntilWaiters(size_t n) const;
  // The same, but gives up (returning false) when `st` is stopped first, e.g. when the code under
  // test has finished and will not wait again.
  bool blockUntilWaiters(size_t n, std::stop_token st) const;
  size_t waiters() const;

 private:
  struct Waiter {
    std::mutex* mu;
    std::condition_variable_any* cv;
    time_point deadline;
    std::mutex guard;  // held by advance() while it touches mu/cv; `gone` set under it
    bool gone = false;
  };
  size_t pendingLocked() const;

  mutable std::mutex mu_;
  mutable std::condition_variable_any waitersChanged_;
  time_point now_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace base
