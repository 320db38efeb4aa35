// libFuzzer target: the hand-off variable as the host process finds it in its environment.
// Whatever decodes must survive being encoded and decoded again unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "velkor/host/handoff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto c = velkor::decodeHandoff(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!c) return 0;
  auto back = velkor::decodeHandoff(velkor::encodeHandoff(*c));
  if (!back || back->server != c->server || back->sessionId != c->sessionId ||
      back->token != c->token || back->virtualDisplay != c->virtualDisplay ||
      back->notice != c->notice)
    __builtin_trap();
  return 0;
}
