// runHost over a connection that fails or hangs at each of its reads, writes and closes in turn:
// every session must end, with the exit code the fault calls for and nothing left behind.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "remote/protocol/protocol.h"
#include "remote/session/host.h"
#include "remote/session/host_io.h"
#include "testing/base/fake_clock.h"
#include "testing/fake_connection.h"
#include "testing/remote/fake_platform.h"
#include "testing/remote/log_capture.h"

namespace remote {
namespace {

using namespace std::chrono_literals;
using agenttest::ConnectionFault;
using agenttest::ConnectionView;
using agenttest::FakeConnectionPeer;
using Op = ConnectionFault::Op;

constexpr int kPings = 3;

struct Outcome {
  int exitCode = -1;
  ConnectionView conn;
};

// One session: the far end pings kPings times and, once it has had as many answers, closes with
// 1000 (`farEndCloses`) or stays until the session is stopped from outside, as the supervisor
// does. A hanging write or close is waited out on the fake clock; a hanging read, which has no
// limit of its own, lasts until the session is stopped from outside.
Outcome runSession(ConnectionFault fault, bool farEndCloses) {
  LogCapture quiet;
  base::FakeClock clock;
  FakePlatform platform;
  platform.setDisplays({FakePlatform::makeDisplay({0, 0, 64, 48, true, "F"}, 1)});
  FakeConnectionPeer peer(clock, fault);
  for (int i = 0; i < kPings; ++i) {
    const uint8_t ping[] = {kind::kPing, uint8_t('a' + i)};
    peer.send(base::ws::MessageType::kBinary, {reinterpret_cast<const char*>(ping), sizeof ping});
  }
  if (farEndCloses) peer.sendClose(1000, kPings);

  HostOptions options;
  options.platform = &platform;
  options.clock = &clock;
  options.dial = [&](const std::string&, const base::ws::DialOptions&, int*) {
    return base::Result<std::unique_ptr<base::ws::Connection>>(peer.connection());
  };
  HostConfig config;
  config.server = "https://relay.example";
  config.sessionId = "S-1";
  config.token = "t";
  std::stop_source stop;
  auto result =
      std::async(std::launch::async, [&] { return runHost(stop.get_token(), config, options); });

  bool hangServed = false;
  int graceSteps = 0;
  for (;;) {
    const bool rest = peer.await([&](const ConnectionView& v) {
      return v.destroyed || (v.hanging && !hangServed) ||
             (v.writeBroken && !stop.stop_requested()) ||
             (!farEndCloses && !stop.stop_requested() && v.idle && v.writesDone >= kPings);
    });
    if (!rest) {
      ADD_FAILURE() << "the session came to no rest";
      break;
    }
    const ConnectionView v = peer.view();
    if (v.destroyed) break;
    if (v.hanging && !hangServed) {
      hangServed = true;
      if (fault.op == Op::kRead) {
        stop.request_stop();
      } else {
        clock.advance(v.hangDeadline - clock.now());
      }
    } else if (v.writeBroken && !stop.stop_requested()) {
      // Only the writing half broke: time must move for the writer to give the reader up. The
      // writer may not have started its wait yet, so a step that ends nothing is tried again.
      if (++graceSteps > 5) {
        ADD_FAILURE() << "seconds after the failed write the session still runs";
        stop.request_stop();
      } else {
        clock.advance(1s);
        (void)peer.await([](const ConnectionView& v) { return v.destroyed; }, 1s);
      }
    } else {
      stop.request_stop();
    }
  }
  Outcome o;
  if (result.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "runHost did not end";
    stop.request_stop();
  }
  o.exitCode = result.get();
  o.conn = peer.view();
  return o;
}

std::string describe(ConnectionFault f) {
  const char* op = f.op == Op::kRead ? "read" : f.op == Op::kWrite ? "write" : "close";
  return std::string(op) + " " + std::to_string(f.n) + (f.hang ? " hangs" : " fails") +
         (f.readsGoOn ? ", reads go on" : "");
}

TEST(HostFaults, CleanSessionsEndWithTheirVerdictAndDropTheConnection) {
  Outcome closed = runSession({}, true);
  EXPECT_EQ(closed.exitCode, kExitNormal);
  EXPECT_EQ(closed.conn.reads, kPings + 1);
  EXPECT_GE(closed.conn.writesDone, kPings);
  EXPECT_TRUE(closed.conn.aborted);
  EXPECT_TRUE(closed.conn.destroyed);

  Outcome stopped = runSession({}, false);
  EXPECT_EQ(stopped.exitCode, kExitRestart);
  EXPECT_EQ(stopped.conn.closedWith, 1000);
  EXPECT_TRUE(stopped.conn.destroyed);
}

// Each read, write and close of a clean session in turn, and one past the last (which never
// comes), failing and hanging; for a session the far end closes and one stopped from outside. A
// write also fails alone, with the connection still readable: unless the far end's close came
// before it, the writer must end the session.
TEST(HostFaults, EveryStepEndsTheSessionCleanly) {
  for (bool farEndCloses : {true, false}) {
    const ConnectionView clean = runSession({}, farEndCloses).conn;
    for (Op op : {Op::kRead, Op::kWrite, Op::kClose}) {
      const int calls = op == Op::kRead    ? clean.reads
                        : op == Op::kWrite ? clean.writes
                                           : clean.closes;
      for (int n = 1; n <= calls + 1; ++n) {
        for (auto [hang, readsGoOn] : {std::pair{false, false}, std::pair{true, false},
                                       std::pair{false, true}, std::pair{true, true}}) {
          if (readsGoOn && op != Op::kWrite) continue;
          const ConnectionFault fault{op, n, hang, readsGoOn};
          SCOPED_TRACE(describe(fault) + (farEndCloses ? ", far end closes" : ", stopped"));
          Outcome o = runSession(fault, farEndCloses);
          EXPECT_TRUE(o.conn.destroyed);
          EXPECT_TRUE(o.conn.aborted);
          EXPECT_FALSE(o.conn.hanging);
          if (fault.readsGoOn) {
            // The far end's close comes only after the answers it waits for; when the reader got
            // it, the verdict is the far end's, else the writer gave the session up.
            EXPECT_EQ(o.exitCode, o.conn.closeDelivered ? kExitNormal : kExitRestart);
          } else if (!farEndCloses) {
            // Stopped from outside, or broken: never the far end's normal close.
            EXPECT_EQ(o.exitCode, kExitRestart);
          } else if (!o.conn.fired) {
            EXPECT_EQ(o.exitCode, kExitNormal);
          } else if (o.conn.firedBeforeClose) {
            // The far end never said goodbye: the supervisor is to start a new host.
            EXPECT_EQ(o.exitCode, kExitRestart);
          } else {
            // The writer failed while the reader took the far end's close: either verdict holds.
            EXPECT_TRUE(o.exitCode == kExitNormal || o.exitCode == kExitRestart) << o.exitCode;
          }
        }
      }
    }
  }
}

// A writer whose first write fails on a connection that stays readable, running on the fake
// clock until the session's verdict.
class FailedWrite : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(out_.try_push(Message{kind::kPong, 'a'}));
    writer_ = std::jthread([this] {
      writeLoop(*conn_, session_, out_, fileOut_, clock_);
      writerDone_.request_stop();
    });
  }

  base::FakeClock clock_;
  FakeConnectionPeer peer_{clock_, {Op::kWrite, 1, false, true}};
  std::unique_ptr<base::ws::Connection> conn_ = peer_.connection();
  base::ChildStop session_{std::stop_token{}};
  base::BoundedQueue<Message> out_{8};
  base::BoundedQueue<Message> fileOut_{4};
  std::stop_source writerDone_;
  std::jthread writer_;
};

// The writer's half of a normal close: its write may fail on the closing connection before the
// reader has taken the far end's close frame. The verdict is the reader's, so the writer leaves
// the session running for it for one second; a connection that stays readable but never brings
// the close is then given up.
TEST_F(FailedWrite, GivesTheReaderOneSecond) {
  ASSERT_TRUE(clock_.blockUntilWaiters(1, writerDone_.get_token()))
      << "the writer ended at the failed write without waiting for the reader";
  EXPECT_EQ(peer_.view().writes, 1);
  clock_.advance(999ms);
  ASSERT_TRUE(clock_.blockUntilWaiters(1, writerDone_.get_token())) << "gave up before 1 s";
  EXPECT_FALSE(session_.stopped());
  EXPECT_FALSE(peer_.view().aborted);

  clock_.advance(1ms);
  writer_.join();
  EXPECT_TRUE(session_.stopped());
  EXPECT_TRUE(peer_.view().aborted);
}

// The reader that sees the stop within the grace ends the wait: nothing is aborted behind it.
TEST_F(FailedWrite, EndsWithTheSession) {
  ASSERT_TRUE(clock_.blockUntilWaiters(1, writerDone_.get_token()));
  session_.stop();
  writer_.join();
  EXPECT_FALSE(peer_.view().aborted);
}

}  // namespace
}  // namespace remote
