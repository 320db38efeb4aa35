// The two tasks that own the relay connection of a host session: the reader, the connection's
// only reader, which sorts incoming messages by kind; and the writer, its only writer of binary
// messages, which drains the main and the file outgoing queues.
#pragma once

#include <atomic>
#include <cstdint>
#include <stop_token>

#include "base/budget.h"
#include "base/clock.h"
#include "base/queue.h"
#include "base/stop.h"
#include "base/websocket.h"
#include "remote/protocol/protocol.h"
#include "remote/session/desk.h"
#include "remote/session/notice.h"

namespace remote {

// Where the reader puts what it reads. Everything must outlive the reader.
struct ReaderTargets {
  base::BoundedQueue<Message>& out;      // pongs, never waiting
  base::BoundedQueue<InEvent>& fileIn;   // kinds 23 and 24, waiting for room
  base::BoundedQueue<InEvent>& events;   // every other kind, dropped when full
  base::BoundedQueue<WakeSignal>& wake;  // one signal per frame ack, never waiting
  std::atomic<uint32_t>& acked;
  Notices* notices;  // shows the connect notice on a "session" text; nullptr: notices are off
  // Bytes in flight in fileIn and events together: every queued message holds its share until
  // its consumer is done with it, and the reader waits while the budget is spent. nullptr: the
  // queues' item counts are the only bound.
  base::ByteBudget* budget = nullptr;
};

// What one queued message of `payload` bytes holds of the budget: the payload and its event.
inline size_t eventCost(size_t payload) {
  return sizeof(InEvent) + payload;
}

// Sorts one incoming message (reader task only). Malformed messages are ignored without a trace.
// Waits for the budget, and for room in targets.fileIn, until `st` stops (the message is then
// dropped). A full events queue drops the message.
void sortMessage(const ReaderTargets& targets, const base::ws::Message& msg, std::stop_token st);

// Reads until the far end closes, the connection fails or `session` stops; then records 0 in
// `exitCode` for a normal close by the far end and stops `session`.
void readLoop(base::ws::Connection& conn, base::ChildStop& session, const ReaderTargets& targets,
              std::atomic<int>& exitCode);

// Writes whatever the two queues hold until `session` stops or a write fails. After a failed
// write the reader, whose read usually fails on the same connection, ends the session; when it
// has not within one second of `clock`, the connection is aborted and `session` stopped here.
void writeLoop(base::ws::Connection& conn, base::ChildStop& session,
               base::BoundedQueue<Message>& out, base::BoundedQueue<Message>& fileOut,
               base::Clock& clock);

}  // namespace remote
