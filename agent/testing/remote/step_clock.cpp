#include "testing/remote/step_clock.h"

namespace remote {

bool StepClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                          std::stop_token st, time_point deadline,
                          const std::function<bool()>& pred) {
  if (waits_ == Waits::kSkipped) {
    if (!pred() && !st.stop_requested() && deadline > now()) {
      {
        std::lock_guard g(mu_);
        slept_ += deadline - now();
      }
      fake_.advance(deadline - now());
    }
    return pred();
  }
  {
    std::lock_guard g(mu_);
    ++entered_;
    deadline_ = deadline;
  }
  cv_.notify_all();
  // The fake re-checks its time and `pred` before it sleeps, so a step or an event that slips in
  // before the wait begins is not lost.
  bool r = fake_.waitUntil(lock, cv, st, deadline, pred);
  {
    std::lock_guard g(mu_);
    ++left_;
  }
  return r;
}

void StepClock::settle() {
  std::unique_lock g(mu_);
  cv_.wait(g, [&] { return entered_ > settled_ && entered_ > left_; });
  settled_ = entered_;
}

StepClock::time_point StepClock::deadline() const {
  std::lock_guard g(mu_);
  return deadline_;
}

void StepClock::step() {
  auto d = deadline() - now();
  fake_.advance(d > duration::zero() ? d : duration::zero());
  settle();
}

void StepClock::runFor(duration d) {
  const time_point end = now() + d;
  while (deadline() <= end) step();
  fake_.advance(end - now());
}

StepClock::duration StepClock::slept() const {
  std::lock_guard g(mu_);
  return slept_;
}

}  // namespace remote
