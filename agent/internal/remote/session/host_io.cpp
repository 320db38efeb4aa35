#include "remote/session/host_io.h"

#include <chrono>
#include <memory>
#include <optional>

#include "base/log.h"
#include "base/timing.h"

namespace remote {
namespace {

using namespace std::chrono_literals;

constexpr auto kWriteLimit = 30s;
// How long the reader may take, after a failed write, to see how the far end left. A connection
// that broke only for writing would otherwise leave the session without a writer for good.
constexpr auto kReaderGrace = 1s;
constexpr uint16_t kNormalClosure = 1000;

// The queued form of a message, holding its share of the budget; nullopt when `st` stopped
// while the budget was spent. The share is taken before the copy, so the copy is within it.
std::optional<InEvent> queued(const ReaderTargets& t, uint8_t k, Bytes payload,
                              std::stop_token st) {
  InEvent ev;
  if (t.budget) {
    auto share = t.budget->acquire(eventCost(payload.size()), st);
    if (!share) return std::nullopt;
    ev.held = std::move(*share);
  }
  ev.kind = k;
  ev.data.assign(payload.begin(), payload.end());
  return ev;
}

}  // namespace

void sortMessage(const ReaderTargets& t, const base::ws::Message& msg, std::stop_token st) {
  if (msg.type == base::ws::MessageType::kText) {
    if (!t.notices) return;
    auto s = decodeSessionText(msg.text());
    if (s && s->joined()) t.notices->showNotice(s->technician);
    return;
  }
  auto view = viewMessage(msg.data);
  if (!view) return;
  const uint8_t k = view->kind;
  const Bytes payload = view->payload;
  switch (k) {
    case kind::kFrameAck:
      if (auto n = decodeFrameAck(payload)) {
        t.acked.store(*n);
        (void)t.wake.try_push(WakeSignal{});
      }
      return;
    case kind::kPing:
      (void)t.out.try_push(makePong(payload));
      return;
    case kind::kFileRequest:
    case kind::kUploadChunk:
      // Waiting here holds back acks and input too, but never the writer, which keeps draining
      // the file manager's output on its own.
      if (auto ev = queued(t, k, payload, st)) (void)t.fileIn.push(std::move(*ev), st);
      return;
    default:
      if (auto ev = queued(t, k, payload, st)) (void)t.events.try_push(std::move(*ev));
      return;
  }
}

void readLoop(base::ws::Connection& conn, base::ChildStop& session, const ReaderTargets& targets,
              std::atomic<int>& exitCode) {
  const std::stop_token st = session.token();
  for (;;) {
    auto msg = conn.read(st);
    if (!msg) break;
    sortMessage(targets, *msg, st);
  }
  // A read cut short by our own cancellation is no verdict of the far end.
  if (!st.stop_requested() && conn.peerCloseCode() == kNormalClosure) exitCode.store(0);
  session.stop();
}

void writeLoop(base::ws::Connection& conn, base::ChildStop& session,
               base::BoundedQueue<Message>& out, base::BoundedQueue<Message>& fileOut,
               base::Clock& clock) {
  const std::stop_token st = session.token();
  auto ready = std::make_shared<base::WaitSet>();
  out.attach(ready);
  fileOut.attach(ready);
  // Alternating keeps a long download from starving frames and the other way round.
  bool fileFirst = false;
  for (;;) {
    if (!ready->wait(st, [&] { return !out.empty() || !fileOut.empty(); })) return;
    std::optional<Message> m = fileFirst ? fileOut.try_pop() : out.try_pop();
    if (!m) m = fileFirst ? out.try_pop() : fileOut.try_pop();
    fileFirst = !fileFirst;
    if (!m) continue;
    const std::optional<uint32_t> timedFrame =
        base::timing::enabled() ? frameNumber(*m) : std::nullopt;
    const int64_t tWriting = timedFrame ? base::timing::wallMicros() : 0;
    // A failed write usually means a closed or broken connection, which ends the pending read as
    // well. The reader ends the session then, after it has seen how the far end left: stopping it
    // at once would cut that read short and turn a normal close that raced this write into a
    // failure. When the reader sees nothing within the grace, the connection is given up.
    if (!conn.write(base::ws::MessageType::kBinary, *m, kWriteLimit)) {
      if (clock.sleepFor(kReaderGrace, st)) {
        conn.abort();
        session.stop();
      }
      return;
    }
    if (timedFrame) {
      base::logf("Fernsteuerung: Bildzeiten Bild %d: writing=%d written=%d", *timedFrame, tWriting,
                 base::timing::wallMicros());
    }
  }
}

}  // namespace remote
