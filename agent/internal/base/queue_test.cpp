/*
 * Exercises the bounded queue and the wait set: capacity, order, cancellation by stop token,
 * move-only items, and one waiter watching several queues. Blocking cases put one side on a
 * std::jthread. The WaitSet cases run on a fake clock, where the helper thread first waits for a
 * registered waiter and only then pushes, advances the clock or requests the stop.
 */
#include "base/queue.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/base/fake_clock.h"

namespace base {
namespace {

TEST(BoundedQueue, TryPushReportsFullAndKeepsOrder) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.try_push(1));
  EXPECT_TRUE(q.try_push(2));
  int three = 3;
  EXPECT_FALSE(q.try_push(three));
  EXPECT_EQ(*q.try_pop(), 1);
  EXPECT_EQ(*q.try_pop(), 2);
  EXPECT_FALSE(q.try_pop());
}

TEST(BoundedQueue, WaitingPushAndPopEndWithTheirToken) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.try_push(1));
  std::stop_source src;
  std::jthread pusher([&] { EXPECT_FALSE(q.push(2, src.get_token())); });
  std::stop_source src2;
  BoundedQueue<int> empty(1);
  std::jthread popper([&] { EXPECT_FALSE(empty.pop(src2.get_token())); });
  // The stops may come before or after the threads block; push and pop must return false either
  // way.
  src.request_stop();
  src2.request_stop();
  pusher.join();
  popper.join();
  EXPECT_EQ(q.size(), 1u);
}

TEST(BoundedQueue, AStopWinsOverRoomAndItems) {
  std::stop_source stopped;
  stopped.request_stop();
  BoundedQueue<int> q(2);
  ASSERT_TRUE(q.try_push(1));
  EXPECT_FALSE(q.push(2, stopped.get_token())) << "room, but cancelled";
  EXPECT_FALSE(q.pop(stopped.get_token())) << "an item, but cancelled";
  EXPECT_EQ(q.size(), 1u);
  EXPECT_EQ(*q.try_pop(), 1);  // the non-waiting calls know no token
}

TEST(BoundedQueue, WaitingPushGetsRoomWhenConsumerPops) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.try_push(1));
  std::jthread pusher([&](std::stop_token st) { EXPECT_TRUE(q.push(2, st)); });
  // Its stop is never requested, so each pop can end only with an item. The first pop frees the
  // single slot for 2, and the second waits until the pusher has filled it.
  std::stop_source never;
  EXPECT_EQ(*q.pop(never.get_token()), 1);
  EXPECT_EQ(*q.pop(never.get_token()), 2);
}

TEST(BoundedQueue, MoveOnlyItems) {
  BoundedQueue<std::unique_ptr<int>> q(1);
  EXPECT_TRUE(q.try_push(std::make_unique<int>(4)));
  auto v = q.try_pop();
  ASSERT_TRUE(v);
  EXPECT_EQ(**v, 4);
}

TEST(WaitSet, WakesOnAnyAttachedQueue) {
  FakeClock clock;
  auto ws = std::make_shared<WaitSet>(clock);
  BoundedQueue<int> a(4), b(4);
  a.attach(ws);
  b.attach(ws);
  std::stop_source src;
  std::jthread producer([&] {
    clock.blockUntilWaiters(1);
    b.try_push(9);
  });
  // Nobody advances the fake clock, so the hour cannot run out and only the push into b can make
  // this true.
  bool got = ws->waitUntil(src.get_token(), clock.now() + std::chrono::hours(1),
                           [&] { return !a.empty() || !b.empty(); });
  EXPECT_TRUE(got);
  EXPECT_EQ(*b.try_pop(), 9);
}

TEST(WaitSet, DeadlineAndTokenEndTheWait) {
  FakeClock clock;
  WaitSet ws(clock);
  std::stop_source src;
  std::jthread advancer([&] {
    clock.blockUntilWaiters(1);
    clock.advance(std::chrono::milliseconds(100));
  });
  EXPECT_FALSE(ws.waitUntil(src.get_token(), clock.now() + std::chrono::milliseconds(100),
                            [] { return false; }));
  advancer.join();
  std::jthread stopper([&] {
    clock.blockUntilWaiters(1);
    src.request_stop();
  });
  // No deadline here, so the token alone ends the wait.
  EXPECT_FALSE(ws.wait(src.get_token(), [] { return false; }));
}

}  // namespace
}  // namespace base
