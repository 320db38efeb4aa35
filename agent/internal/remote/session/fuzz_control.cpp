// libFuzzer target: arbitrary control payloads (kind 21) against a desk loop with two displays.
#include <cstddef>
#include <cstdint>

#include "base/clock.h"
#include "base/queue.h"
#include "remote/session/desk.h"
#include "testing/base/fake_clock.h"
#include "testing/remote/fake_platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and kept for later ones, like the clock, so platform state carries
  // over from input to input. The queues and the loop are new each time.
  static remote::FakePlatform* platform = [] {
    auto* p = new remote::FakePlatform;
    p->setDisplays({remote::FakePlatform::makeDisplay({0, 0, 64, 64, true, "A"}, 1),
                    remote::FakePlatform::makeDisplay({64, 0, 32, 32, false, "B"}, 2)});
    return p;
  }();
  static base::FakeClock clock;
  base::BoundedQueue<remote::Message> out(8);
  base::BoundedQueue<remote::InEvent> events(512);
  base::BoundedQueue<remote::WakeSignal> wake(1);
  std::atomic<uint32_t> acked{0}, sent{0};
  remote::DeskLoop loop(*platform, clock, {out, events, wake, acked, sent});
  loop.handle(remote::InEvent{remote::kind::kControl, {data, data + size}});
  // A trap is what the fuzzer reports as a crash: quality has to stay within 10 to 95, and with
  // two displays the selected index can be 0 or 1, whatever the payload asked for.
  if (loop.quality() < 10 || loop.quality() > 95) __builtin_trap();
  if (loop.selected() < 0 || loop.selected() > 1) __builtin_trap();
  return 0;
}
