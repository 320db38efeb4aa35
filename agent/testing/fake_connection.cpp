/*
 * Plays both ends of a websocket in memory. The test's peer queues messages and closes into a
 * shared State; the connection's reads take them from the front, while its writes and closes are
 * recorded in the view. Each read, write or close is counted first, then checked against the
 * planned fault, then carried out. One mutex guards everything and one condition variable
 * announces each change, which wakes blocked reads, hangs and await() alike.
 */
#include "testing/fake_connection.h"

#include <string>
#include <utility>

namespace agenttest {

using Op = ConnectionFault::Op;

struct FakeConnectionPeer::State {
  State(base::Clock& c, ConnectionFault f) : clock(c), plan(f) {}

  struct Item {
    base::ws::Message msg;
    std::optional<uint16_t> close;
    int afterWrites = 0;
  };

  // After anything that may let a waiting read go on: it is no longer idle from then on.
  void changed() {
    // Cleared by the sender, not left to the reader's wake-up, so a test never sees idle while
    // something deliverable is queued.
    if (v.idle && deliverable()) v.idle = false;
    cv.notify_all();
  }

  bool deliverable() const {
    // Only the front item counts, so a held close also holds back what was queued behind it. With
    // afterWrites 2 it stays put at writesDone 1 and goes out once the second write succeeds.
    return !script.empty() && (!script.front().close || v.writesDone >= script.front().afterWrites);
  }

  // The fault of the call just counted, when it is this one: breaks the connection, after the
  // hang when there is one. `deadline` empty: the hang lasts until `st` stops (a read).
  std::optional<base::Error> inject(std::unique_lock<std::mutex>& lock, Op op, int n,
                                    std::stop_token st,
                                    std::optional<base::Clock::time_point> deadline) {
    // Counts only rise, so a plan matches one call at most.
    if (plan.op != op || plan.n != n) return std::nullopt;
    v.fired = true;
    if (plan.hang) {
      v.hanging = true;
      if (deadline) v.hangDeadline = *deadline;
      cv.notify_all();
      // Only abort() or the deadline on the injected clock ends this hang; the connection breaking
      // by another call does not.
      if (deadline) {
        (void)clock.waitUntil(lock, cv, {}, *deadline, [&] { return v.aborted; });
      } else {
        (void)cv.wait(lock, st, [&] { return v.aborted; });
      }
      v.hanging = false;
    }
    // Judged when the connection breaks: the far end's close may arrive during a hang.
    v.firedBeforeClose = !v.closeDelivered;
    if (plan.readsGoOn && op == Op::kWrite) {
      v.writeBroken = true;
    } else {
      v.broken = true;
    }
    cv.notify_all();
    return base::Error(plan.hang ? "injected hang" : "injected failure");
  }

  base::Clock& clock;
  const ConnectionFault plan;
  mutable std::mutex mu;
  mutable std::condition_variable_any cv;
  std::deque<Item> script;
  std::optional<uint16_t> peerCode;
  bool handedOut = false;
  ConnectionView v;
};

class FakeConnectionPeer::FakeConnection final : public base::ws::Connection {
 public:
  explicit FakeConnection(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~FakeConnection() override {
    std::lock_guard lock(s_->mu);
    s_->v.destroyed = true;
    s_->cv.notify_all();
  }

  void setReadLimit(size_t) override {}

  base::Result<base::ws::Message> read(std::stop_token st) override {
    std::unique_lock lock(s_->mu);
    auto& v = s_->v;
    // Counted before the broken check, so failed calls keep the numbering going.
    const int n = ++v.reads;
    s_->cv.notify_all();
    if (v.broken) return base::Error("read: connection closed");
    if (auto err = s_->inject(lock, Op::kRead, n, st, std::nullopt)) return *err;
    v.idle = !s_->deliverable();
    s_->cv.notify_all();
    // False only when the stop came with nothing deliverable: an item already queued is still
    // returned after a stop request.
    const bool ready = s_->cv.wait(lock, st, [&] { return v.broken || s_->deliverable(); });
    v.idle = false;
    s_->cv.notify_all();
    // Breakage wins over queued items, which are then never read.
    if (v.broken) return base::Error("read: connection closed");
    if (!ready) return base::Error("read: canceled");
    State::Item it = std::move(s_->script.front());
    s_->script.pop_front();
    if (it.close) {
      s_->peerCode = *it.close;
      v.closeDelivered = true;
      v.broken = true;
      s_->cv.notify_all();
      return base::Error("websocket: close " + std::to_string(*it.close));
    }
    return std::move(it.msg);
  }

  std::optional<uint16_t> peerCloseCode() const override {
    std::lock_guard lock(s_->mu);
    return s_->peerCode;
  }

  base::Status write(base::ws::MessageType type, std::span<const uint8_t> data,
                     std::chrono::nanoseconds limit) override {
    std::unique_lock lock(s_->mu);
    auto& v = s_->v;
    const int n = ++v.writes;
    s_->cv.notify_all();
    if (v.broken || v.writeBroken) return base::Error("write: connection closed");
    if (auto err = s_->inject(lock, Op::kWrite, n, {}, s_->clock.now() + limit)) return *err;
    v.written.push_back({type, {data.begin(), data.end()}});
    // A faulted write returns before this point, so it neither appears in written nor helps
    // release a held close.
    ++v.writesDone;
    s_->changed();
    return {};
  }

  base::Status close(uint16_t code, std::string_view) override {
    std::unique_lock lock(s_->mu);
    auto& v = s_->v;
    const int n = ++v.closes;
    s_->cv.notify_all();
    if (v.broken) return base::Error("close: connection closed");
    if (auto err = s_->inject(lock, Op::kClose, n, {}, s_->clock.now() + kFakeCloseLimit))
      return *err;
    v.closedWith = code;
    // Also fails a read blocked on another thread, and any later close.
    v.broken = true;
    s_->cv.notify_all();
    return {};
  }

  void abort() override {
    std::lock_guard lock(s_->mu);
    s_->v.aborted = true;
    s_->v.broken = true;
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<State> s_;
};

FakeConnectionPeer::FakeConnectionPeer(base::Clock& clock, ConnectionFault fault)
    : s_(std::make_shared<State>(clock, fault)) {}

std::unique_ptr<base::ws::Connection> FakeConnectionPeer::connection() {
  std::lock_guard lock(s_->mu);
  // A second connection would share the first one's counters and queue.
  if (s_->handedOut) return nullptr;
  s_->handedOut = true;
  return std::make_unique<FakeConnection>(s_);
}

void FakeConnectionPeer::send(base::ws::MessageType type, std::string_view data) {
  std::lock_guard lock(s_->mu);
  s_->script.push_back({{type, {data.begin(), data.end()}}, std::nullopt, 0});
  s_->changed();
}

void FakeConnectionPeer::sendClose(uint16_t code, int afterWrites) {
  std::lock_guard lock(s_->mu);
  s_->script.push_back({{}, code, afterWrites});
  s_->changed();
}

ConnectionView FakeConnectionPeer::view() const {
  std::lock_guard lock(s_->mu);
  return s_->v;
}

bool FakeConnectionPeer::await(const std::function<bool(const ConnectionView&)>& pred,
                               std::chrono::seconds limit) const {
  std::unique_lock lock(s_->mu);
  // The limit is real time, not the injected clock. The predicate runs with the mutex held, so it
  // must use only the view it is given; calling back into the peer would deadlock.
  return s_->cv.wait_for(lock, limit, [&] { return pred(s_->v); });
}

}  // namespace agenttest
