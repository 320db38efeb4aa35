// The support client as the window sees it, so that the window and the client meet without
// either depending on the other.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>

#include "velkor/shared/state.h"

namespace velkor {

// The window's view of the support client. Every method may be called from any thread; the
// window calls the blocking ones only on tasks of its own, never on its main thread.
class WindowClient {
 public:
  virtual ~WindowClient() = default;
  // One consistent snapshot of the visible state.
  virtual State state() = 0;
  // The reconnect loop; returns once `st` is stopped.
  virtual void run(std::stop_token st) = 0;
  // Ends the running session, if any, and returns once the new password has been reported.
  virtual void endSession() = 0;
  // Makes and reports a new password unless a session runs.
  virtual void newPassword() = 0;
};

// Creates the support client for a window. The client calls `changed` after every change of its
// state, from any thread and outside its locks; the window then re-reads the whole state.
using NewWindowClient = std::function<std::unique_ptr<WindowClient>(std::function<void()> changed)>;

}  // namespace velkor
