#include "remote/platform/change_signal.h"

#include <utility>

namespace remote {

void ChangeFlag::setNotify(std::function<void()> notify) {
  std::lock_guard lock(notifyMu_);
  notify_ = std::move(notify);
}

void ChangeFlag::raise() {
  // Only the rise is reported: the waiter looks at the flag itself once woken.
  if (changed_.exchange(true)) return;
  std::lock_guard lock(notifyMu_);
  if (notify_) notify_();
}

}  // namespace remote
