// libFuzzer target: what the service reads from the open network. The first byte picks a viewer's
// login body (decoded, then logged in with), a viewer's text on the relay of a running session,
// or a signalling message of a device that said hello.
#include <fcntl.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"
#include "hub.h"
#include "testing/base/fake_clock.h"

namespace {

// Keeps just the newest message, so a reply has to be read before the hub sends the next one;
// close() does nothing, which leaves the harness itself to report a peer as gone.
struct FuzzPeer final : devservice::Peer {
  void send(bool, std::shared_ptr<const std::string> data) override { last = *data; }
  void close(uint16_t, std::string) override {}
  std::string last;
};

// Text that is no JSON object gives an empty string.
std::string member(const std::string& text, std::string_view name) {
  std::string out;
  if (auto v = base::json::parseObject(text)) (void)base::json::readString(*v, name, out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Set up once per process: devices.json in this directory outlives each Hub, so the fixed device
  // key keeps its ID from one input to the next.
  static const std::string kStateDir = [] {
    (void)base::setLogStderrFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    char dir[] = "/tmp/fuzz_devservice_XXXXXX";
    return std::string(::mkdtemp(dir));
  }();
  static base::FakeClock clock;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  devservice::Hub::Options options;
  options.baseUrl = "https://127.0.0.1:8443";
  options.stateDir = kStateDir;
  // Scheduled functions are dropped, so no grace timer fires during an input.
  devservice::Hub hub(options, clock, [](std::chrono::nanoseconds, std::function<void()>) {});
  auto agent = std::make_shared<FuzzPeer>();
  if (!hub.agentMessage(agent, R"({"type":"hello","v":1,"deviceKey":"fuzz-device-key-0001",)"
                               R"("password":"pw","hostname":"h","activeSessionId":""})"))
    __builtin_trap();
  // Device IDs are drawn at random, so the login below needs the one from the welcome.
  const std::string deviceId = member(agent->last, "deviceId");

  // A first byte of 4 gives 4 % 3 = 1, the viewer case.
  switch (data[0] % 3) {
    case 0:
      if (auto body = devservice::decodeLoginRequest(text))
        (void)hub.login(body->deviceId, body->password, body->technician);
      break;
    case 1: {
      auto r = hub.login(deviceId, "pw", "T");
      auto viewer = std::make_shared<FuzzPeer>();
      if (r.status != 200 || hub.attachViewer(r.ticket, viewer) != 101) __builtin_trap();
      hub.fromViewer(viewer.get(), true, std::make_shared<const std::string>(text));
      // If the text was a relay.end, the session is already erased and this call returns early.
      hub.viewerGone(viewer.get());
      break;
    }
    default:
      (void)hub.agentMessage(agent, text);
      break;
  }
  hub.agentGone(agent.get());
  return 0;
}
