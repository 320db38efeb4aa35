// libFuzzer target: arbitrary relay messages through the reader's sorting and then through the
// desk loop's handling, as a session would see them. The first input byte picks text or binary.
// Text to type is then typed to the end, slice by slice on the fake clock, as the loop's waits
// do; inputs run past 64 KiB (see the target's -max_len), so the typing backlog's cut and the
// JSON size limit are both crossed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>

#include "base/clock.h"
#include "base/queue.h"
#include "remote/session/desk.h"
#include "remote/session/host_io.h"
#include "remote/session/notice.h"
#include "testing/base/fake_clock.h"
#include "testing/remote/fake_platform.h"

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
  if (size == 0) return 0;
  // One per input: the fake keeps a record of everything typed.
  auto s = std::make_unique<Session>();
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
  // A wait of no time types one slice when text is pending and its rest is over; enough of them
  // type the largest backlog to its end.
  for (size_t i = 0; i <= remote::desk::kMaxTypedText / remote::desk::kTypeSlice; ++i) {
    loop.wait(stop.get_token(), {});
    s->clock.advance(remote::desk::kTypingPause * remote::desk::kTypeSlice);
  }
  return 0;
}
