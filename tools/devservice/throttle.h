// Login throttle: a few failed logins per device and minute, then a pause during which no
// password is even looked at. Not thread-safe: the service's I/O thread only.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "base/clock.h"

namespace devservice {

class LoginThrottle {
 public:
  struct Rule {
    int failures = 5;  // failed attempts allowed within `window`
    std::chrono::nanoseconds window = std::chrono::minutes(1);
    std::chrono::nanoseconds pause = std::chrono::minutes(1);  // lock-out after that
  };

  LoginThrottle(base::Clock& clock, Rule rule) : clock_(clock), rule_(rule) {}

  // Zero when `device` may try now; otherwise how long it still has to wait.
  std::chrono::nanoseconds blockedFor(const std::string& device);
  // Records a failed attempt; the one that reaches the limit starts the pause.
  void failed(const std::string& device);
  // A successful login forgets the device's failures.
  void succeeded(const std::string& device);

 private:
  struct Entry {
    base::Clock::time_point windowStart;
    int failures = 0;
    base::Clock::time_point blockedUntil;
  };
  void forgetStale(base::Clock::time_point now);

  base::Clock& clock_;
  Rule rule_;
  std::map<std::string, Entry> entries_;
};

}  // namespace devservice
