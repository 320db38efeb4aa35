// A byte budget beside count-bounded queues: the producer takes a lease for an item before it
// queues it and waits while the budget is spent; the lease travels with the item and gives its
// bytes back when the consumer is done with it. So the bytes in flight between a connection's
// reader and its consumers stay bounded whatever the queues' item counts allow, and a peer that
// sends faster than the consumers work waits at its socket.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace base {

// Thread-safe. Must outlive every lease it hands out.
class ByteBudget {
 public:
  // Bytes held for one item; returned when it is destroyed or released. Movable, not copyable.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept
        : budget_(std::exchange(o.budget_, nullptr)), bytes_(std::exchange(o.bytes_, 0)) {}
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        release();
        budget_ = std::exchange(o.budget_, nullptr);
        bytes_ = std::exchange(o.bytes_, 0);
      }
      return *this;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }

    size_t bytes() const { return bytes_; }
    void release() {
      if (budget_) budget_->giveBack(bytes_);
      budget_ = nullptr;
      bytes_ = 0;
    }

   private:
    friend class ByteBudget;
    Lease(ByteBudget* budget, size_t bytes) : budget_(budget), bytes_(bytes) {}
    ByteBudget* budget_ = nullptr;
    size_t bytes_ = 0;
  };

  explicit ByteBudget(size_t capacity) : cap_(capacity) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  size_t capacity() const { return cap_; }
  size_t inUse() const {
    std::lock_guard lock(mu_);
    return used_;
  }
  // Producers waiting in acquire() now (so tests can release only once a producer is blocked).
  size_t waiters() const {
    std::lock_guard lock(mu_);
    return waiters_;
  }

  // Waits until `bytes` more fit. An item larger than the whole budget waits until nothing else
  // is held and then passes alone. nullopt when `st` stops first.
  std::optional<Lease> acquire(size_t bytes, std::stop_token st) {
    std::unique_lock lock(mu_);
    ++waiters_;
    const bool fit = cv_.wait(lock, st, [&] { return fits(bytes); });
    --waiters_;
    if (!fit) return std::nullopt;
    used_ += bytes;
    return Lease(this, bytes);
  }
  // Never waits: nullopt when `bytes` do not fit now.
  std::optional<Lease> tryAcquire(size_t bytes) {
    std::lock_guard lock(mu_);
    if (!fits(bytes)) return std::nullopt;
    used_ += bytes;
    return Lease(this, bytes);
  }

 private:
  bool fits(size_t bytes) const { return used_ == 0 || (used_ <= cap_ && bytes <= cap_ - used_); }
  void giveBack(size_t bytes) {
    {
      std::lock_guard lock(mu_);
      used_ -= bytes;
    }
    cv_.notify_all();
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  size_t used_ = 0;
  size_t waiters_ = 0;
};

}  // namespace base
