/*
 * Implements the steady-clock version of Clock and the sleeps, which are waits whose condition
 * never holds.
 */
#include "clock.h"

namespace base {
namespace {

class RealClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 std::stop_token st, time_point deadline,
                 const std::function<bool()>& pred) override {
    return cv.wait_until(lock, st, deadline, pred);
  }
};

}  // namespace

Clock& Clock::real() {
  // Never deleted, so the reference stays valid during process exit.
  static RealClock* c = new RealClock;
  return *c;
}

bool Clock::sleepUntil(time_point deadline, std::stop_token st) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  waitUntil(lock, cv, st, deadline, [] { return false; });
  // Reads the token rather than the wait's result, which is false in either case.
  return !st.stop_requested();
}

bool Clock::sleepFor(duration d, std::stop_token st) {
  return sleepUntil(now() + d, st);
}

}  // namespace base
