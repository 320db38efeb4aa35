// libFuzzer target: arbitrary relay messages through the reader's sorting and then through the
// desk loop's handling, as a session would see them. The first input byte picks text or binary.
#include <cstddef>
#include <cstdint>
#include <stop_token>

#include "base/clock.h"
#include "base/queue.h"
#include "remote/session/desk.h"
#include "remote/session/host_io.h"
#include "remote/session/notice.h"
#include "remote/testing/fake_platform.h"

namespace {

struct Session {
  Session() {
    platform.setDisplays({remote::FakePlatform::makeDisplay({0, 0, 64, 64, true, "F"}, 1)});
  }
  remote::FakePlatform platform;
  base::FakeClock clock;
  remote::Notices notices{platform};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Session* s = new Session;
  if (size == 0) return 0;
  base::BoundedQueue<remote::Message> out(8);
  base::BoundedQueue<remote::InEvent> fileIn(32);
  base::BoundedQueue<remote::InEvent> events(512);
  base::BoundedQueue<remote::WakeSignal> wake(1);
  std::atomic<uint32_t> acked{0}, sent{0};
  remote::ReaderTargets targets{out, fileIn, events, wake, acked, &s->notices};

  base::ws::Message msg;
  msg.type = (data[0] & 1) ? base::ws::MessageType::kText : base::ws::MessageType::kBinary;
  msg.data.assign(data + 1, data + size);
  std::stop_source stop;
  remote::sortMessage(targets, msg, stop.get_token());

  remote::DeskLoop loop(s->platform, s->clock, {out, events, wake, acked, sent});
  (void)loop.ensureCapturer();
  while (auto ev = events.try_pop()) loop.handle(*ev);
  return 0;
}
