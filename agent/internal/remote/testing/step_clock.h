// A fake clock for driving one waiting thread through virtual time: the test sees when that
// thread has come to rest in a wait and what its deadline is, and moves time straight to it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/clock.h"

namespace remote {

// Thread-safe. Meant for code with a single thread waiting on the clock at a time (the desk
// loop); the test thread calls settle()/step()/runFor().
class StepClock final : public base::Clock {
 public:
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

 private:
  base::FakeClock fake_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t entered_ = 0;
  uint64_t left_ = 0;
  uint64_t settled_ = 0;
  time_point deadline_{};
};

}  // namespace remote
