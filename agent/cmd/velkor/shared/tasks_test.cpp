/*
 * Checks both outcomes of stopping a task group: tasks that heed their token end at once, and one
 * that ignores it uses up the limit on a fake clock.
 */
#include "velkor/shared/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include "testing/base/fake_clock.h"

namespace velkor {
namespace {

constexpr std::chrono::seconds kGrace{1};

TEST(TaskGroup, StopAndWaitEndsTasksThatHonourTheirToken) {
  base::FakeClock clock;
  std::atomic<int> stopped{0};
  TaskGroup tasks;
  for (int i = 0; i < 3; ++i) {
    tasks.start([&](std::stop_token st) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      // The predicate is never true, so only the stop request ends this wait.
      cv.wait(lock, st, [] { return false; });
      ++stopped;
    });
  }
  EXPECT_TRUE(tasks.stopAndWait(clock, kGrace));
  EXPECT_EQ(stopped, 3);
}

TEST(TaskGroup, StopAndWaitGivesUpOnATaskThatIgnoresItsToken) {
  base::FakeClock clock;
  std::latch release(1);
  TaskGroup tasks;
  tasks.start([&](std::stop_token) { release.wait(); });
  std::jthread stepper([&] {
    clock.blockUntilWaiters(1);
    clock.advance(kGrace);
  });
  EXPECT_FALSE(tasks.stopAndWait(clock, kGrace));
  // The group's destructor joins the task, which would block forever without this release.
  release.count_down();
}

}  // namespace
}  // namespace velkor
