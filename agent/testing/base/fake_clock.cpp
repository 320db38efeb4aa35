#include "testing/base/fake_clock.h"

#include <algorithm>

namespace base {

FakeClock::FakeClock() : now_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1)) {}
FakeClock::~FakeClock() = default;

Clock::time_point FakeClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

bool FakeClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                          std::stop_token st, time_point deadline,
                          const std::function<bool()>& pred) {
  auto me = std::make_shared<Waiter>();
  me->mu = lock.mutex();
  me->cv = &cv;
  me->deadline = deadline;
  {
    std::lock_guard g(mu_);
    waiters_.push_back(me);
  }
  waitersChanged_.notify_all();
  // The caller's mutex is held from the time check until cv.wait releases it, and advance()
  // takes that mutex before notifying, so no advance can slip in between and be missed.
  cv.wait(lock, st, [&] { return pred() || now() >= deadline; });
  // Retire the registration without holding the caller's mutex, which advance() may be waiting
  // for while it holds the guard.
  lock.unlock();
  {
    std::lock_guard g(me->guard);
    me->gone = true;
  }
  lock.lock();
  {
    std::lock_guard g(mu_);
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), me), waiters_.end());
  }
  waitersChanged_.notify_all();
  return pred();
}

void FakeClock::advance(duration d) {
  std::vector<std::shared_ptr<Waiter>> snapshot;
  {
    std::lock_guard g(mu_);
    now_ += d;
    snapshot = waiters_;
  }
  for (auto& w : snapshot) {
    std::lock_guard g(w->guard);
    if (w->gone) continue;
    std::lock_guard m(*w->mu);
    w->cv->notify_all();
  }
}

void FakeClock::blockUntilWaiters(size_t n) const {
  std::unique_lock lock(mu_);
  waitersChanged_.wait(lock, [&] { return pendingLocked() >= n; });
}

bool FakeClock::blockUntilWaiters(size_t n, std::stop_token st) const {
  std::unique_lock lock(mu_);
  return waitersChanged_.wait(lock, st, [&] { return pendingLocked() >= n; });
}

size_t FakeClock::waiters() const {
  std::lock_guard g(mu_);
  return pendingLocked();
}

size_t FakeClock::pendingLocked() const {
  size_t n = 0;
  for (const auto& w : waiters_) n += w->deadline > now_;
  return n;
}

}  // namespace base
