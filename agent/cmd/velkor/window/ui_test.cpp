/*
 * Runs the start-up permission task on its own thread against a fake clock. The tests wait until
 * the task sleeps on the clock, then either advance time to the one-second mark or request a stop,
 * and count the callbacks made.
 */
#include "velkor/window/ui.h"

#include <gtest/gtest.h>

#include <atomic>

#include "testing/base/fake_clock.h"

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
                        // A refused request is not repeated: the count stays at 1.
                        return base::Error("abgelehnt");
                      }};
    base::FakeClock clock;
    std::jthread task([&](std::stop_token st) { requestPermissionsAtStart(ops, clock, st); });
    // Advance only once the task is waiting; time moved earlier could be missed and leave join()
    // hanging.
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
  // Shared by all three callbacks, so 0 shows that not even the permission checks ran.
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

}  // namespace
}  // namespace velkor
