#include "velkor/window/ui.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

namespace velkor {
namespace {

using namespace std::chrono_literals;

TEST(PermissionsAtStart, AsksOneSecondAfterStartWhenEitherIsMissing) {
  struct Case {
    bool screen, input, asks;
  } cases[] = {
      {true, true, false},
      {false, true, true},
      {true, false, true},
      {false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.screen) + std::to_string(c.input));
    std::atomic<int> requests{0};
    PermissionOps ops{.screenCaptureAllowed = [&] { return c.screen; },
                      .inputAllowed = [&] { return c.input; },
                      .requestPermissions = [&]() -> base::Status {
                        ++requests;
                        return base::Error("abgelehnt");
                      }};
    base::FakeClock clock;
    std::jthread task([&](std::stop_token st) { requestPermissionsAtStart(ops, clock, st); });
    clock.blockUntilWaiters(1);
    clock.advance(999ms);
    EXPECT_EQ(requests, 0);
    clock.blockUntilWaiters(1);
    clock.advance(1ms);
    task.join();
    EXPECT_EQ(requests, c.asks ? 1 : 0);
  }
}

TEST(PermissionsAtStart, NothingWhenStoppedFirst) {
  std::atomic<int> calls{0};
  PermissionOps ops{
      .screenCaptureAllowed = [&] { return ++calls, false; },
      .inputAllowed = [&] { return ++calls, false; },
      .requestPermissions = [&]() -> base::Status { return ++calls, base::Status(); }};
  base::FakeClock clock;
  std::jthread task([&](std::stop_token st) { requestPermissionsAtStart(ops, clock, st); });
  clock.blockUntilWaiters(1);
  task.request_stop();
  task.join();
  EXPECT_EQ(calls, 0);
}

TEST(TaskGroup, StopAndWaitEndsTasksThatHonourTheirToken) {
  base::FakeClock clock;
  std::atomic<int> stopped{0};
  TaskGroup tasks;
  for (int i = 0; i < 3; ++i) {
    tasks.start([&](std::stop_token st) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait(lock, st, [] { return false; });
      ++stopped;
    });
  }
  EXPECT_TRUE(tasks.stopAndWait(clock, kTaskGrace));
  EXPECT_EQ(stopped, 3);
}

TEST(TaskGroup, StopAndWaitGivesUpOnATaskThatIgnoresItsToken) {
  base::FakeClock clock;
  std::latch release(1);
  TaskGroup tasks;
  tasks.start([&](std::stop_token) { release.wait(); });
  std::jthread stepper([&] {
    clock.blockUntilWaiters(1);
    clock.advance(kTaskGrace);
  });
  EXPECT_FALSE(tasks.stopAndWait(clock, kTaskGrace));
  release.count_down();
}

}  // namespace
}  // namespace velkor
