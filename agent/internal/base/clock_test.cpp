/*
 * Tests sleeping and cancelling on the fake clock with real threads, and the real clock's
 * immediate returns.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/base/fake_clock.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, SleepEndsOnlyWhenTimeReachesDeadline) {
  FakeClock clock;
  auto start = clock.now();
  std::atomic<bool> done{false};
  std::jthread sleeper([&](std::stop_token st) {
    EXPECT_TRUE(clock.sleepFor(60s, st));
    done = true;
  });
  // The sleeper computes its deadline from now(), so time may only move once it is waiting.
  clock.blockUntilWaiters(1);
  clock.advance(59s);
  clock.blockUntilWaiters(1);  // still waiting after looking at the new time
  EXPECT_FALSE(done);
  clock.advance(1s);
  sleeper.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(clock.now() - start, 60s);
}

TEST(FakeClock, SleepEndsWhenCancelled) {
  FakeClock clock;
  std::stop_source src;
  std::jthread sleeper([&] { EXPECT_FALSE(clock.sleepFor(1h, src.get_token())); });
  clock.blockUntilWaiters(1);
  // The jthread joins at scope end, so the test finishes only if the stop ends the sleep.
  src.request_stop();
}

TEST(FakeClock, ManyWaitersAllWake) {
  FakeClock clock;
  std::vector<std::jthread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&clock, i](std::stop_token st) { clock.sleepFor(5ms * (i + 1), st); });
  }
  clock.blockUntilWaiters(8);
  // Deadlines lie at 5 to 40 ms; eight steps of 5 ms reach the last.
  for (int i = 0; i < 8; ++i) clock.advance(5ms);
  // Joins the threads before the waiters are counted.
  ts.clear();
  EXPECT_EQ(clock.waiters(), 0u);
}

TEST(RealClock, ZeroSleepReturnsAtOnce) {
  std::stop_source src;
  EXPECT_TRUE(Clock::real().sleepFor(0ms, src.get_token()));
  src.request_stop();
  EXPECT_FALSE(Clock::real().sleepFor(1h, src.get_token()));
}

}  // namespace
}  // namespace base
