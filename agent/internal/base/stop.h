// Cancellation tokens are std::stop_source / std::stop_token. A child token ends with its
// parent, never the reverse.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>

namespace base {

// A stop source linked to a parent token: stopping the parent stops it; stopping it leaves the
// parent alone. Not copyable or movable (the link refers to it); hold it by value or unique_ptr.
class ChildStop {
 public:
  explicit ChildStop(std::stop_token parent)
      : link_(std::move(parent), [src = src_]() mutable { src.request_stop(); }) {}
  ChildStop(const ChildStop&) = delete;
  ChildStop& operator=(const ChildStop&) = delete;

  std::stop_token token() const { return src_.get_token(); }
  std::stop_source source() const { return src_; }
  void stop() { src_.request_stop(); }
  bool stopped() const { return src_.stop_requested(); }

 private:
  std::stop_source src_;
  std::stop_callback<std::function<void()>> link_;
};

}  // namespace base
