#include "remote/session/host.h"

#include <atomic>
#include <memory>
#include <thread>

#include "base/budget.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/stop.h"
#include "base/url.h"
#include "base/websocket.h"
#include "remote/files/file_mgr.h"
#include "remote/platform/platform.h"
#include "remote/protocol/protocol.h"
#include "remote/session/desk.h"
#include "remote/session/host_io.h"
#include "remote/session/notice.h"

namespace remote {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMainOutCapacity = 8;
constexpr size_t kFileOutCapacity = 4;
constexpr size_t kEventCapacity = 512;
// Incoming messages waiting for the desk loop or the file manager, or being handled by them:
// room for seven of the largest messages a peer may send. Beyond it the reader stops reading.
constexpr size_t kInFlightBytes = 64 * 1024 * 1024;
constexpr uint16_t kNormalClosure = 1000;
constexpr std::string_view kRelayPath = "/api/remote/host";

}  // namespace

int runHost(std::stop_token st, const HostConfig& config, const HostOptions& options) {
  Platform& platform = *options.platform;
  base::Clock& clock = options.clock ? *options.clock : base::Clock::real();

  base::ws::DialOptions dial;
  dial.headers = {{"Authorization", "Remote " + config.sessionId + ":" + config.token},
                  {"User-Agent", config.userAgent}};
  dial.handshakeLimit = options.handshakeLimit;
  auto relay = base::webSocketUrl(config.server, kRelayPath);
  // The session token travels in a request header, so it must never cross the network in the
  // clear. The support process only hands over https addresses; anything else is a bad
  // hand-off that a restart would not mend.
  if (!relay || !relay->starts_with("wss://")) {
    base::logf("Fernsteuerung: Verbindung fehlgeschlagen: %s",
               "unverschlüsselte Relay-Adresse abgelehnt: " + (relay ? *relay : config.server));
    return kExitCredentials;
  }
  const std::string url = std::move(*relay);
  int httpStatus = 0;
  auto dialed =
      options.dial ? options.dial(url, dial, &httpStatus) : base::ws::dial(url, dial, &httpStatus);
  if (!dialed) {
    base::logf("Fernsteuerung: Verbindung fehlgeschlagen: %v", dialed.error());
    return (httpStatus == 401 || httpStatus == 409) ? kExitCredentials : kExitRestart;
  }
  std::unique_ptr<base::ws::Connection> conn = std::move(*dialed);
  conn->setReadLimit(kMaxIncomingMessage);

  base::ChildStop session(st);
  base::logf("Fernsteuerung: verbunden (Sitzung %s)", config.sessionId);

  // Declared before the queues and the file manager: their events hold leases on it.
  base::ByteBudget inFlight(kInFlightBytes);
  base::BoundedQueue<Message> out(kMainOutCapacity);
  base::BoundedQueue<Message> fileOut(kFileOutCapacity);
  base::BoundedQueue<InEvent> events(kEventCapacity);
  std::unique_ptr<FileMgr> files = newFileMgr(session.token(), fileOut, clock);

  std::atomic<uint32_t> acked{0};
  std::atomic<uint32_t> sent{0};
  std::atomic<int> exitCode{kExitRestart};
  base::BoundedQueue<WakeSignal> wake(1);

  Notices notices(platform);
  ReaderTargets targets{
      out, files->in(), events, wake, acked, config.notice ? &notices : nullptr, &inFlight};
  std::jthread writer([&](std::stop_token) { writeLoop(*conn, session, out, fileOut, clock); });
  std::jthread reader([&](std::stop_token) { readLoop(*conn, session, targets, exitCode); });

  {
    DeskLoop loop(platform, clock, {out, events, wake, acked, sent});
    loop.run(session.token());
  }

  (void)conn->close(kNormalClosure, "");
  const int code = exitCode.load();
  if (config.notice) notices.hideNotice();
  session.stop();
  conn->abort();
  // The tasks end with the session token; they must be gone before the queues and the
  // connection they use.
  reader.join();
  writer.join();
  files.reset();
  return code;
}

}  // namespace remote
