// The support client over a signalling connection that fails or hangs at each of its reads,
// writes and closes in turn: every attempt must end, drop its connection and lead to the next
// attempt after the pause (or end the client when it is stopped).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "testing/base/fake_clock.h"
#include "testing/fake_connection.h"
#include "velkor/client/client.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agenttest::ConnectionFault;
using agenttest::ConnectionView;
using agenttest::FakeConnectionPeer;
using Op = ConnectionFault::Op;

constexpr int kPings = 2;

std::string welcome(int attempt) {
  return R"({"type":"welcome","deviceId":")" + std::to_string(attempt) +
         R"(","activeSessionId":""})";
}

struct Outcome {
  ConnectionView first;  // the connection the fault was put on
  int dials = 0;
  velkor::State state;  // after the last attempt's welcome
};

class ClientFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("client-faults-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    devNull_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    oldLogFd_ = base::setLogStderrFd(devNull_);
  }
  void TearDown() override {
    base::setLogStderrFd(oldLogFd_);
    ::close(devNull_);
    fs::remove_all(dir_);
  }

  // One client whose first connection carries `fault`. Each connection greets with a welcome;
  // on the first the test then lets the keep-alive ping kPings times and sends text that is not
  // JSON, which the client answers by closing with 1007 and trying again. Hangs are waited out
  // on the fake clock, except a read's, which lasts until the client is stopped.
  Outcome run(ConnectionFault fault) {
    base::FakeClock clock;
    std::mutex mu;
    std::condition_variable_any cv;
    std::vector<std::shared_ptr<FakeConnectionPeer>> peers;
    int ended = 0;

    ClientOptions o;
    o.serviceUrl = "https://service.example";
    o.devicePath = (dir_ / "device.json").string();
    o.clock = &clock;
    o.hostname = [] { return "h"; };
    o.osVersion = [] { return "os"; };
    o.localUser = [] { return "u"; };
    o.dial = [&](const std::string&, const base::ws::DialOptions&) {
      std::lock_guard lock(mu);
      auto p =
          std::make_shared<FakeConnectionPeer>(clock, peers.empty() ? fault : ConnectionFault{});
      p->sendText(welcome(static_cast<int>(peers.size()) + 1));
      peers.push_back(p);
      cv.notify_all();
      return base::Result<std::unique_ptr<base::ws::Connection>>(p->connection());
    };
    o.attemptEnded = [&] {
      std::lock_guard lock(mu);
      ++ended;
      cv.notify_all();
    };
    auto client = newClient(nullptr, o);
    std::jthread running([&](std::stop_token st) { client->run(st); });

    auto peer = [&](size_t i) {
      std::unique_lock lock(mu);
      EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return peers.size() > i; })) << "no dial " << i;
      return peers.size() > i ? peers[i] : nullptr;
    };

    auto first = peer(0);
    if (!first) return {};
    bool hangServed = false;
    int pings = 0;
    bool sentJunk = false;
    for (;;) {
      // At rest: the connection is gone, a hang waits to be served, or the client waits for the
      // service's next message (it reads only after its hello, and the keep-alive writes only
      // when the test moves the clock).
      const bool rest = first->await([&](const ConnectionView& v) {
        return v.destroyed || (v.hanging && !hangServed) || (v.idle && !v.hanging && !v.broken);
      });
      if (!rest) {
        ADD_FAILURE() << "the attempt came to no rest";
        break;
      }
      const ConnectionView v = first->view();
      if (v.destroyed) break;
      if (v.hanging && !hangServed) {
        hangServed = true;
        if (fault.op == Op::kRead) {
          running.request_stop();
        } else {
          clock.advance(v.hangDeadline - clock.now());
        }
      } else if (pings < kPings) {
        // The keep-alive task sleeps on the clock; wake it for one ping.
        clock.blockUntilWaiters(1);
        clock.advance(kKeepAlive);
        ++pings;
        (void)first->await(
            [&](const ConnectionView& w) { return w.writes > v.writes || w.destroyed; });
      } else if (!sentJunk) {
        sentJunk = true;
        first->sendText("kein JSON");
      }
    }

    Outcome out;
    if (!running.get_stop_token().stop_requested()) {
      {
        std::unique_lock lock(mu);
        EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return ended >= 1; }));
      }
      clock.blockUntilWaiters(1);  // the pause before the next attempt
      clock.advance(kFirstPause);
      if (auto second = peer(1)) {
        EXPECT_TRUE(second->await([](const ConnectionView& v) { return v.idle; }));
      }
    }
    out.state = client->state();
    running.request_stop();
    running.join();
    out.first = first->view();
    std::lock_guard lock(mu);
    out.dials = static_cast<int>(peers.size());
    return out;
  }

  fs::path dir_;
  int devNull_ = -1;
  int oldLogFd_ = -1;
};

std::string describe(ConnectionFault f) {
  const char* op = f.op == Op::kRead ? "read" : f.op == Op::kWrite ? "write" : "close";
  return std::string(op) + " " + std::to_string(f.n) + (f.hang ? " hangs" : " fails");
}

TEST_F(ClientFaults, CleanAttemptGreetsPingsAndClosesOnJunk) {
  Outcome o = run({});
  EXPECT_EQ(o.first.reads, 2);
  EXPECT_EQ(o.first.writesDone, 1 + kPings);  // hello and the pings
  EXPECT_EQ(o.first.closedWith, 1007);
  EXPECT_TRUE(o.first.destroyed);
  EXPECT_EQ(o.dials, 2);
  EXPECT_EQ(o.state.deviceId, "2");
  EXPECT_FALSE(o.state.error);
}

// Each read, write and close of a clean attempt in turn, and one past the last (which never
// comes), failing and hanging.
TEST_F(ClientFaults, EveryStepEndsTheAttemptAndTheNextOneConnects) {
  const ConnectionView clean = run({}).first;
  for (Op op : {Op::kRead, Op::kWrite, Op::kClose}) {
    const int calls = op == Op::kRead    ? clean.reads
                      : op == Op::kWrite ? clean.writes
                                         : clean.closes;
    for (int n = 1; n <= calls + 1; ++n) {
      for (bool hang : {false, true}) {
        const ConnectionFault fault{op, n, hang};
        SCOPED_TRACE(describe(fault));
        Outcome o = run(fault);
        EXPECT_TRUE(o.first.destroyed);
        EXPECT_TRUE(o.first.aborted);
        EXPECT_FALSE(o.first.hanging);
        if (op == Op::kRead && hang && o.first.fired) {
          // A silent service holds the attempt until the client is stopped.
          EXPECT_EQ(o.dials, 1);
        } else {
          EXPECT_EQ(o.dials, 2);
          EXPECT_EQ(o.state.deviceId, "2");
          EXPECT_FALSE(o.state.error);
        }
      }
    }
  }
}

}  // namespace
}  // namespace velkor
