/*
 * Runs a desk loop on its own thread and turns the messages it queues back into decoded frames.
 * Input reaches the loop through the event and wake queues, and each helper that feeds it then
 * settles the stepping clock, so the loop has reacted before the test looks at the outgoing queue.
 */
#include "testing/remote/desk_fixture.h"

#include <gtest/gtest.h>

namespace remote {
namespace {

bool isFrame(const Message& m) {
  auto view = viewMessage(m);
  return view && view->kind == kind::kFrame;
}

}  // namespace

void DeskFixture::start(size_t outCapacity) {
  stop();
  stop_ = std::stop_source();
  acked_ = 0;
  sent_ = 0;
  // The previous loop was handed the queue destroyed here, so its thread must already be joined,
  // which stop() above did.
  out_ = std::make_unique<base::BoundedQueue<Message>>(outCapacity);
  outWait_ = std::make_shared<base::WaitSet>();
  out_->attach(outWait_);
  loop_ = std::make_unique<DeskLoop>(platform_, clock_,
                                     DeskChannels{*out_, events_, wake_, acked_, sent_});
  thread_ = std::jthread([this] { loop_->run(stop_.get_token()); });
  clock_.settle();
}

void DeskFixture::stop() {
  stop_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::vector<Message> DeskFixture::drain() {
  std::vector<Message> got;
  while (auto m = out_->try_pop()) got.push_back(std::move(*m));
  return got;
}

std::vector<DecodedFrame> DeskFixture::frames(const std::vector<Message>& msgs) {
  std::vector<DecodedFrame> got;
  for (const auto& m : msgs) {
    if (!isFrame(m)) continue;
    auto f = viewer_.apply(m);
    EXPECT_TRUE(f) << f.error().message();
    if (f) got.push_back(*f);
  }
  return got;
}

std::optional<DecodedFrame> DeskFixture::nextFrame(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (outWait_->waitUntil({}, until, [&] { return !out_->empty(); })) {
    auto m = out_->try_pop();
    if (!m || !isFrame(*m)) continue;
    auto f = viewer_.apply(*m);
    EXPECT_TRUE(f) << f.error().message();
    return f ? std::optional(*f) : std::nullopt;
  }
  return std::nullopt;
}

void DeskFixture::send(uint8_t k, std::vector<uint8_t> payload) {
  ASSERT_TRUE(events_.try_push(InEvent{k, std::move(payload)}));
  clock_.settle();
}

void DeskFixture::ack(uint32_t n) {
  // The number is stored before the wake so that the woken loop finds it. A full wake queue may
  // refuse the signal, because the one already waiting wakes the loop just as well.
  acked_.store(n);
  (void)wake_.try_push(WakeSignal{});
  clock_.settle();
}

}  // namespace remote
