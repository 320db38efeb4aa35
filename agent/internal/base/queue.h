// Bounded first-in first-out queues, and a WaitSet that lets one consumer wait on several queues
// (plus its token and a deadline on the injectable clock) in a single condition-variable wait.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "clock.h"

namespace base {

// Shared by a consumer and the queues it watches. Every queue attached to it notifies it after
// each push and pop; the consumer calls waitUntil with a predicate over the queues.
class WaitSet {
 public:
  explicit WaitSet(Clock& clock = Clock::real()) : clock_(clock) {}

  // Waits until pred() holds, the deadline passes, or st is stopped. Returns pred().
  bool waitUntil(std::stop_token st, Clock::time_point deadline, const std::function<bool()>& pred) {
    std::unique_lock lock(mu_);
    return clock_.waitUntil(lock, cv_, std::move(st), deadline, pred);
  }
  bool wait(std::stop_token st, const std::function<bool()>& pred) {
    return waitUntil(std::move(st), Clock::time_point::max(), pred);
  }
  void notify() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  Clock& clock() { return clock_; }

 private:
  Clock& clock_;
  std::mutex mu_;
  std::condition_variable_any cv_;
};

// Thread-safe. Any number of producers and consumers. Waiting calls end when their token stops,
// and a stopped token wins over free room or a waiting item: nothing moves after a cancel.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : cap_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Also tell `ws` about every change (for consumers that wait on several sources).
  void attach(std::shared_ptr<WaitSet> ws) {
    std::lock_guard lock(mu_);
    sets_.push_back(std::move(ws));
  }

  size_t capacity() const { return cap_; }
  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  bool empty() const { return size() == 0; }

  // Never waits. False (and `v` untouched) when the queue is full.
  bool try_push(T& v) {
    {
      std::lock_guard lock(mu_);
      if (items_.size() >= cap_) return false;
      items_.push_back(std::move(v));
    }
    changed();
    return true;
  }
  bool try_push(T&& v) { return try_push(v); }

  // Waits for room. False (item dropped) when `st` is stopped, even with room.
  bool push(T v, std::stop_token st) {
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, st, [&] { return items_.size() < cap_; }) || st.stop_requested()) {
        return false;
      }
      items_.push_back(std::move(v));
    }
    changed();
    return true;
  }

  std::optional<T> try_pop() {
    std::optional<T> v;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return std::nullopt;
      v.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    changed();
    return v;
  }

  // Waits for an item. nullopt when `st` is stopped, even with items waiting.
  std::optional<T> pop(std::stop_token st) {
    std::optional<T> v;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, st, [&] { return !items_.empty(); }) || st.stop_requested()) {
        return std::nullopt;
      }
      v.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    changed();
    return v;
  }

 private:
  void changed() {
    cv_.notify_all();
    std::vector<std::shared_ptr<WaitSet>> sets;
    {
      std::lock_guard lock(mu_);
      sets = sets_;
    }
    for (auto& s : sets) s->notify();
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
  std::vector<std::shared_ptr<WaitSet>> sets_;
};

}  // namespace base
