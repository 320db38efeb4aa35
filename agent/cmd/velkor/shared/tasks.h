// What the support client and the window share without either knowing the other: the tasks
// they start, each a jthread, and the privacy permission operations.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/clock.h"
#include "base/error.h"

namespace velkor {

// The privacy permission operations (normally those of remote::systemPlatform()): the window's
// start-up task asks for missing ones, the client reports them to the technician.
struct PermissionOps {
  std::function<bool()> screenCaptureAllowed;
  std::function<bool()> inputAllowed;
  std::function<base::Status()> requestPermissions;
};
PermissionOps systemPermissions();

// A one-shot completion signal waited on through the injectable clock. Thread-safe.
class Done {
 public:
  void fire();
  bool fired();
  // True when fired before `deadline` on `clock`.
  bool waitUntil(base::Clock& clock, base::Clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool fired_ = false;
};

// The tasks a window or the client starts (the client's loop, button handlers, the permission
// request, a session's end). Each is a jthread; finished ones are pruned when the next one
// starts. Not thread-safe: one thread at a time (for a window, its main thread).
class TaskGroup {
 public:
  ~TaskGroup();  // stops and joins whatever still runs
  void start(std::function<void(std::stop_token)> body);
  // Asks every task to stop and waits up to `limit` for all of them to end. False when some
  // task is still running (it is then left to the process's exit).
  bool stopAndWait(base::Clock& clock, base::Clock::duration limit);

 private:
  struct Task {
    std::shared_ptr<Done> done;  // fired when the body has returned
    std::jthread thread;
  };
  std::list<Task> tasks_;
};

}  // namespace velkor
