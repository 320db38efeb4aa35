#include "throttle.h"

namespace devservice {

void LoginThrottle::forgetStale(base::Clock::time_point now) {
  // Keeps the table small when many IDs are tried: an entry that neither blocks nor counts
  // failures of a live window carries no information.
  for (auto it = entries_.begin(); it != entries_.end();) {
    const Entry& e = it->second;
    if (now >= e.blockedUntil && now - e.windowStart >= rule_.window)
      it = entries_.erase(it);
    else
      ++it;
  }
}

std::chrono::nanoseconds LoginThrottle::blockedFor(const std::string& device) {
  auto now = clock_.now();
  auto it = entries_.find(device);
  if (it == entries_.end() || now >= it->second.blockedUntil) return {};
  return it->second.blockedUntil - now;
}

void LoginThrottle::failed(const std::string& device) {
  auto now = clock_.now();
  forgetStale(now);
  auto [it, fresh] = entries_.try_emplace(device);
  Entry& e = it->second;
  if (fresh || now - e.windowStart >= rule_.window) {
    e.windowStart = now;
    e.failures = 0;
  }
  if (++e.failures >= rule_.failures) {
    e.blockedUntil = now + rule_.pause;
    e.failures = 0;
    e.windowStart = e.blockedUntil;  // a new window begins when the pause ends
  }
}

void LoginThrottle::succeeded(const std::string& device) {
  entries_.erase(device);
}

}  // namespace devservice
