// A desk loop on a thread of its own, wired to the channels a session gives it, and the viewer's
// side of what it sends. The loop drives whichever platform the test hands it (the fake one or a
// real backend) and waits on a stepping clock the test moves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/queue.h"
#include "remote/platform/platform.h"
#include "remote/protocol/protocol.h"
#include "remote/session/desk.h"
#include "testing/remote/step_clock.h"
#include "testing/remote/test_viewer.h"

namespace remote {

// Test thread only. The platform and the clock must outlive the fixture; destroying it stops the
// loop.
class DeskFixture {
 public:
  DeskFixture(Platform& platform, StepClock& clock) : platform_(platform), clock_(clock) {}
  ~DeskFixture() { stop(); }
  DeskFixture(const DeskFixture&) = delete;
  DeskFixture& operator=(const DeskFixture&) = delete;

  // Starts a new loop with an outgoing queue of `outCapacity` messages and no frame sent or
  // acknowledged yet, and returns once it rests in its first wait. A running loop is stopped
  // first; the event and wake queues carry over.
  void start(size_t outCapacity = 8);
  // Stops the loop and waits for its thread. The loop object stays until the next start.
  void stop();

  // Everything queued for the viewer so far, oldest first.
  std::vector<Message> drain();
  // Decodes and paints the frame messages among `msgs`, in order; one that does not decode fails
  // the test and is left out.
  std::vector<DecodedFrame> frames(const std::vector<Message>& msgs);
  // Waits for the next frame message the loop queues, dropping other messages on the way. The
  // real-time `limit` only ends a failing test: nullopt when no frame came by then.
  std::optional<DecodedFrame> nextFrame(std::chrono::milliseconds limit);

  // Queues one viewer message for the loop, as the reader would, and lets the loop handle it.
  void send(uint8_t k, std::vector<uint8_t> payload);
  // Records frame `n` as acknowledged and wakes the loop, as the reader does, and lets the loop
  // see it.
  void ack(uint32_t n);

  DeskLoop& loop() { return *loop_; }
  base::BoundedQueue<Message>& out() { return *out_; }
  base::BoundedQueue<InEvent>& events() { return events_; }
  base::BoundedQueue<WakeSignal>& wake() { return wake_; }
  std::atomic<uint32_t>& acked() { return acked_; }
  std::atomic<uint32_t>& sent() { return sent_; }
  TestViewer& viewer() { return viewer_; }

 private:
  Platform& platform_;
  StepClock& clock_;
  std::unique_ptr<base::BoundedQueue<Message>> out_;
  std::shared_ptr<base::WaitSet> outWait_;
  base::BoundedQueue<InEvent> events_{512};
  base::BoundedQueue<WakeSignal> wake_{1};
  std::atomic<uint32_t> acked_{0};
  std::atomic<uint32_t> sent_{0};
  std::stop_source stop_;
  std::unique_ptr<DeskLoop> loop_;
  std::jthread thread_;
  TestViewer viewer_;
};

}  // namespace remote
