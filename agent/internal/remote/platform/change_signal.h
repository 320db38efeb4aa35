// The change signal most capturers need: a flag raised by whatever reports a change (an event
// thread, a system callback) and cleared as a capture begins.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "remote/platform/platform.h"

namespace remote {

// Thread-safe. Starts raised, since nothing has been captured yet.
class ChangeFlag final : public ChangeSignal {
 public:
  bool changed() const override { return changed_.load(); }
  void setNotify(std::function<void()> notify) override;

  // The screen changed. Calls the notify function when the flag was down.
  void raise();
  // A capture begins: what changed up to now is in its picture.
  void clear() { changed_.store(false); }

 private:
  std::atomic<bool> changed_{true};
  std::mutex notifyMu_;  // held while notify_ runs, so setNotify can promise the old one is done
  std::function<void()> notify_;
};

}  // namespace remote
