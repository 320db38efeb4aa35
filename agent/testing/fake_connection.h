// A scripted stand-in for base::ws::Connection that can be told to fail its N-th read, write or
// close, or to hang there until the operation's time limit, for tests that walk a protocol's
// every I/O step. Time limits run on an injectable clock, so a test moves time instead of
// waiting for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/websocket.h"

namespace agenttest {

// Which call goes wrong: the n-th (counting from 1) of `op`. A failing call returns an error; a
// hanging one waits until its limit (a write's `limit`, kFakeCloseLimit for a close; a read until
// its stop token stops) or until abort(), then returns an error. Either way the connection is
// broken from then on, as a real one is after an I/O error: every later call fails. With
// `readsGoOn` a write fault breaks only the sending half: later writes fail, reads still get what
// the far end sends, its close included.
struct ConnectionFault {
  enum class Op { kNone, kRead, kWrite, kClose };
  Op op = Op::kNone;
  int n = 0;
  bool hang = false;
  bool readsGoOn = false;
};

// How long a close may wait for the far end's answer, as in the real connection.
inline constexpr auto kFakeCloseLimit = std::chrono::seconds(5);

// What a test may look at; a copy taken under the lock.
struct ConnectionView {
  int reads = 0, writes = 0, closes = 0;   // calls so far, the failed ones included
  int writesDone = 0;                      // writes that succeeded
  bool idle = false;                       // a read waits and the far end has nothing queued for it
  bool hanging = false;                    // the fault is in its hang now
  base::Clock::time_point hangDeadline{};  // when the hang gives up (write and close)
  bool fired = false;                      // the fault has happened
  bool closeDelivered = false;             // a read has returned the far end's close
  bool firedBeforeClose = false;           // it broke the connection before a read had the close
  bool broken = false, aborted = false, destroyed = false;
  bool writeBroken = false;            // only writes fail: a write fault with readsGoOn has fired
  std::optional<uint16_t> closedWith;  // the code of our own close() call
  std::vector<base::ws::Message> written;
};

// The far end of one fake connection, kept by the test. Thread-safe. It hands out the connection
// once; the connection and this object share the state, so either may go first.
class FakeConnectionPeer {
 public:
  FakeConnectionPeer(base::Clock& clock, ConnectionFault fault = {});

  // The connection (once).
  std::unique_ptr<base::ws::Connection> connection();

  // Queues a message for the connection's reads.
  void send(base::ws::MessageType type, std::string_view data);
  void sendText(std::string_view text) { send(base::ws::MessageType::kText, text); }
  // Queues the far end's close frame: the read that reaches it fails, and peerCloseCode() then
  // tells `code`. It is held back until `afterWrites` writes have succeeded, like a far end that
  // answers what it was sent before it closes.
  void sendClose(uint16_t code, int afterWrites = 0);

  ConnectionView view() const;
  // Waits until `pred` holds for the view (it is looked at after every change), at most `limit`
  // of real time as a guard against a test that would otherwise hang. False on the guard.
  bool await(const std::function<bool(const ConnectionView&)>& pred,
             std::chrono::seconds limit = std::chrono::seconds(20)) const;

 private:
  struct State;
  class FakeConnection;
  std::shared_ptr<State> s_;
};

}  // namespace agenttest
