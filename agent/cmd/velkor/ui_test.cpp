/*
 * Drives the delayed permission request and the stopping of a task group on a fake clock, so no
 * real second passes. The code under test blocks on its own thread while the test waits for it to
 * sleep on the clock, then advances time or requests a stop, and joins before the final checks.
 */
#include "velkor/ui.h"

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
    // The sleep must have begun before time moves: an earlier advance would not count towards its
    // one second, and the join below would hang.
    clock.blockUntilWaiters(1);
    clock.advance(999ms);
    EXPECT_EQ(requests, 0);
    clock.blockUntilWaiters(1);
    clock.advance(1ms);
    task.join();
    // 999 ms plus 1 ms completes the second; with both permissions missing there is still a single
    // request.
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

TEST(TaskGroup, StopAndWaitReportsATaskThatIgnoresItsToken) {
  base::FakeClock clock;
  std::latch release(1);
  std::atomic<bool> stoppedSeen{false};
  TaskGroup tasks;
  tasks.start([&](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, st, [] { return false; });
    stoppedSeen = true;
  });
  // The second task waits for `release` whatever its token says.
  tasks.start([&](std::stop_token) { release.wait(); });
  // stopAndWait blocks its caller until the grace has passed on the fake clock, so another thread
  // has to advance it.
  std::jthread stepper([&] {
    clock.blockUntilWaiters(1);
    clock.advance(kTaskGrace);
  });
  std::atomic<bool> result{true};
  std::thread waiter([&] { result = tasks.stopAndWait(clock, kTaskGrace); });
  waiter.join();
  EXPECT_FALSE(result);
  EXPECT_TRUE(stoppedSeen);
  // Frees the second task, which would otherwise wait forever on this latch.
  release.count_down();
}

}  // namespace
}  // namespace velkor
