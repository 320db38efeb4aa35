// A fake clock for code that waits on it, in one of two ways. Stepped: the test drives one
// waiting thread through virtual time; it sees when that thread has come to rest in a wait and
// what its deadline is, and moves time straight to it. Skipping: every wait ends at once with
// time moved to its deadline, so code that paces itself runs on the test's own thread while its
// pauses are still accounted for.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "testing/base/fake_clock.h"

namespace remote {

// Thread-safe. Stepped, it is meant for code with a single thread waiting on the clock at a time
// (the desk loop); the test thread calls settle()/step()/runFor().
class StepClock final : public base::Clock {
 public:
  enum class Waits { kStepped, kSkipped };
  explicit StepClock(Waits waits = Waits::kStepped) : waits_(waits) {}

  time_point now() const override { return fake_.now(); }
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 std::stop_token st, time_point deadline,
                 const std::function<bool()>& pred) override;

  // Blocks until the waiting thread has entered a wait it had not entered at the last settle()
  // and is still in it: everything set off before has been handled.
  void settle();
  // The deadline of the wait the thread rests in (valid after settle()).
  time_point deadline() const;
  // Moves time to the current deadline and settles again.
  void step();
  // Steps through every deadline up to now()+d, then moves time to exactly now()+d.
  void runFor(duration d);
  // Moves time without settling (for a move that ends no wait).
  void advance(duration d) { fake_.advance(d); }
  // Skipping: the time the skipped waits have moved the clock by.
  duration slept() const;

 private:
  const Waits waits_;
  base::FakeClock fake_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t entered_ = 0;
  uint64_t left_ = 0;
  uint64_t settled_ = 0;
  time_point deadline_{};
  duration slept_{0};
};

}  // namespace remote
