#include "base/budget.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(ByteBudget, LeasesHoldTheirBytesUntilDestroyedOrReleased) {
  ByteBudget b(100);
  auto a = b.tryAcquire(60);
  ASSERT_TRUE(a);
  EXPECT_FALSE(b.tryAcquire(41));
  auto c = b.tryAcquire(40);
  ASSERT_TRUE(c);
  EXPECT_EQ(b.inUse(), 100u);
  {
    ByteBudget::Lease moved = std::move(*a);
    EXPECT_EQ(moved.bytes(), 60u);
    EXPECT_EQ(b.inUse(), 100u);
  }
  EXPECT_EQ(b.inUse(), 40u);
  c->release();
  c->release();
  EXPECT_EQ(b.inUse(), 0u);
  // An item larger than the whole budget passes only alone.
  auto big = b.tryAcquire(150);
  ASSERT_TRUE(big);
  EXPECT_FALSE(b.tryAcquire(1));
}

void waitForWaiter(const ByteBudget& b) {
  while (b.waiters() == 0) std::this_thread::yield();
}

TEST(ByteBudget, WaitingProducerPassesWhenTheConsumerIsDoneAndStopEndsTheWait) {
  ByteBudget b(10);
  std::vector<ByteBudget::Lease> held;
  held.push_back(*b.tryAcquire(10));

  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(b.acquire(1, stopped.get_token()));
  EXPECT_TRUE(b.acquire(0, stopped.get_token()));  // nothing to wait for

  std::stop_source live;
  auto producer = std::async(std::launch::async, [&] { return b.acquire(4, live.get_token()); });
  // Released only once the producer waits, so that only giving the bytes back can wake it.
  waitForWaiter(b);
  held.clear();
  auto got = producer.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(b.inUse(), 4u);

  auto blocked = std::async(std::launch::async, [&] { return b.acquire(7, live.get_token()); });
  waitForWaiter(b);
  live.request_stop();
  EXPECT_FALSE(blocked.get());
  EXPECT_EQ(b.inUse(), 4u);
}

}  // namespace
}  // namespace base
