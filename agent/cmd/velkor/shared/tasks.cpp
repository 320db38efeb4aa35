/*
 * Runs task bodies on threads and lets their owner wait for them with a time limit, which joining
 * a thread does not offer. Each task shares a Done with its thread, fired after the body returns;
 * start() uses it to drop finished tasks and stopAndWait() to wait on the given clock.
 */
#include "velkor/shared/tasks.h"

#include "remote/platform/platform.h"

namespace velkor {

PermissionOps systemPermissions() {
  return {
      .screenCaptureAllowed = [] { return remote::systemPlatform().screenCaptureAllowed(); },
      .inputAllowed = [] { return remote::systemPlatform().inputAllowed(); },
      .requestPermissions = [] { return remote::systemPlatform().requestPermissions(); },
  };
}

void Done::fire() {
  {
    std::lock_guard lock(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool Done::fired() {
  std::lock_guard lock(mu_);
  return fired_;
}

bool Done::waitUntil(base::Clock& clock, base::Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return clock.waitUntil(lock, cv_, {}, deadline, [this] { return fired_; });
}

TaskGroup::~TaskGroup() {
  // All are asked to stop before the list's destruction joins them one by one, so they wind down
  // side by side.
  for (auto& t : tasks_) t.thread.request_stop();
}

void TaskGroup::start(std::function<void(std::stop_token)> body) {
  std::erase_if(tasks_, [](Task& t) { return t.done->fired(); });
  auto done = std::make_shared<Done>();
  tasks_.push_back(Task{done, std::jthread([done, body = std::move(body)](std::stop_token st) {
                          body(st);
                          done->fire();
                        })});
}

bool TaskGroup::stopAndWait(base::Clock& clock, base::Clock::duration limit) {
  for (auto& t : tasks_) t.thread.request_stop();
  // One deadline serves the whole group: three slow tasks with a limit of 1s get 1s together, not
  // 3s.
  const auto deadline = clock.now() + limit;
  for (auto& t : tasks_) {
    // The list stays filled on this path, so destroying the group would still join the running
    // task.
    if (!t.done->waitUntil(clock, deadline)) return false;
  }
  tasks_.clear();
  return true;
}

}  // namespace velkor
