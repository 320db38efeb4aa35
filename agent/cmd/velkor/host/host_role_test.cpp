/*
 * Runs the host role's entry inside the test process, with the session and, where needed, the
 * clock, parent lookup and process exit replaced through HostEntryOptions. The cases cover a
 * refused hand-off, a normal session, the wiping of the variable and a vanished parent. They use
 * the process's real environment, so each one puts the variable into the state it needs before
 * calling the entry.
 */
#include "velkor/host/host_role.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "base/base64.h"
#include "testing/base/fake_clock.h"
#include "velkor/host/handoff.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;

TEST(HostEntry, BadHandoffEndsWithFourWithoutRunningTheSession) {
  // An unset variable is read as empty text, so the first two rows fail in the same way.
  const char* values[] = {nullptr, "", "eyJzZXNzaW9uSWQiOiJTIn0", "bm90IGpzb24="};
  for (const char* v : values) {
    if (v) {
      setenv(kHandoffVariable, v, 1);
    } else {
      unsetenv(kHandoffVariable);
    }
    bool ran = false;
    HostEntryOptions o;
    o.runHost = [&](std::stop_token, const remote::HostConfig&) {
      ran = true;
      return 0;
    };
    EXPECT_EQ(runRemoteHostWith(o), 4) << (v ? v : "(unset)");
    EXPECT_FALSE(ran);
    // Removal comes before decoding, so a refused hand-off is gone from the environment too.
    EXPECT_EQ(std::getenv(kHandoffVariable), nullptr);
  }
}

TEST(HostEntry, RunsSessionWithForcedUserAgentAndRemovesVariable) {
  remote::HostConfig in{"https://svc", "S1", "T1", "", false, true};
  std::string json =
      R"({"server":"https://svc","sessionId":"S1","token":"T1","notice":true,"userAgent":"x"})";
  setenv(kHandoffVariable, base::base64Encode(json).c_str(), 1);
  remote::HostConfig seen;
  HostEntryOptions o;
  o.runHost = [&](std::stop_token, const remote::HostConfig& c) {
    // Copied because the reference is to a local of the entry, which is gone once it returns.
    seen = c;
    EXPECT_EQ(std::getenv(kHandoffVariable), nullptr);
    // The entry itself only returns 4, so a 3 coming back shows that the session's code is passed
    // through.
    return 3;
  };
  EXPECT_EQ(runRemoteHostWith(o), 3);
  EXPECT_EQ(seen.sessionId, "S1");
  EXPECT_EQ(seen.token, "T1");
  EXPECT_TRUE(seen.notice);
  EXPECT_EQ(seen.userAgent, "Quorvane-Handreach-Mac/2.1.0");
}

TEST(HostEntry, TheVariablesBytesAreOverwrittenBeforeItIsRemoved) {
  // putenv puts this very buffer into the environment, as the system does with the initial
  // environment a process starts with.
  std::string entry = std::string(kHandoffVariable) + "=" +
                      encodeHandoff({"https://svc", "S", "geheimes-token", "", false, false});
  // The name and the equals sign keep their bytes; getenv points just past them, and the wiping
  // starts there.
  const size_t prefix = std::strlen(kHandoffVariable) + 1;
  ASSERT_EQ(putenv(entry.data()), 0);
  HostEntryOptions o;
  o.runHost = [](std::stop_token, const remote::HostConfig& c) {
    // The entry copies the text before zeroing it, so the session still gets its token.
    EXPECT_EQ(c.token, "geheimes-token");
    return 0;
  };
  EXPECT_EQ(runRemoteHostWith(o), 0);
  EXPECT_EQ(std::getenv(kHandoffVariable), nullptr);
  for (size_t i = prefix; i < entry.size(); ++i) ASSERT_EQ(entry[i], '\0') << "byte " << i;
}

TEST(HostEntry, ParentGoneStopsSessionThenExitsWithZeroAfterGrace) {
  setenv(kHandoffVariable, encodeHandoff({"https://svc", "S", "T", "", false, false}).c_str(), 1);
  base::FakeClock clock;
  std::atomic<int> parent{100};
  std::atomic<int> exitCode{-1};
  std::atomic<bool> sessionStopped{false};
  HostEntryOptions o;
  o.clock = &clock;
  o.parentPid = [&] { return static_cast<pid_t>(parent.load()); };
  o.exitProcess = [&](int code) { exitCode = code; };
  o.runHost = [&](std::stop_token st, const remote::HostConfig&) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is never true, so only the stop request ends this wait.
    cv.wait(lock, st, [] { return false; });
    sessionStopped = true;
    return 3;
  };
  std::jthread host([&] { runRemoteHostWith(o); });
  // Each advance waits until the watch thread sleeps on the clock, so that the step falls into a
  // sleep already begun.
  clock.blockUntilWaiters(1);
  clock.advance(1s);  // parent unchanged: keeps watching
  clock.blockUntilWaiters(1);
  EXPECT_FALSE(sessionStopped);
  // The entry has stored 100 by now; any other value counts as a changed parent.
  parent = 1;
  clock.advance(1s);
  clock.blockUntilWaiters(1);  // the grace time
  // At 2 s of fake time the stop has been requested, but the exit is due only after the 3 s grace,
  // at 5 s.
  EXPECT_EQ(exitCode, -1);
  clock.advance(3s);
  // The entry joins its watch thread before it returns, so exitCode is final after this join.
  host.join();
  EXPECT_TRUE(sessionStopped);
  EXPECT_EQ(exitCode, 0);
}

}  // namespace
}  // namespace velkor
