/*
 * Checks the host supervision first with a scripted launcher on a fake clock, then with real child
 * processes. For the scripted cases a Harness runs the supervisor on a thread of its own, while
 * the test either steps the clock until the supervisor returns or waits for a start and then stops
 * the session. The launcher's records are read after that thread is joined; only its signal
 * counters are also read while it runs. The real processes get their mode and output path through
 * environment variables, and the test reads back what they wrote.
 */
#include "velkor/host/supervisor.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "testing/base/fake_clock.h"
#include "testing/remote/log_capture.h"
#include "velkor/host/handoff.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;

// A launcher whose processes end with scripted codes. A code of kHang keeps a process running
// until it is killed, kUntilTerm until it is terminated or killed (then it reports -1, like a
// signal).
constexpr int kHang = 1000;
// Both markers lie above 255, the highest exit status a process can report, so they cannot collide
// with a scripted code.
constexpr int kUntilTerm = 1001;

class FakeLauncher final : public HostLauncher {
 public:
  explicit FakeLauncher(base::Clock& clock) : clock_(clock) {}

  struct Proc final : HostProcess {
    // Points back to the launcher whose counters terminate() and kill() raise, so the launcher
    // must outlive the process.
    FakeLauncher* owner;
    int code;
    std::mutex mu;
    std::condition_variable cv;
    bool killed = false;
    int wait() override {
      // A scripted code is returned without any clock time passing, so the gaps between starts
      // come from the restart pause alone.
      if (code != kHang && code != kUntilTerm) return code;
      std::unique_lock lock(mu);
      // The flag is tested before sleeping, so a kill() or terminate() that comes ahead of wait()
      // is not lost.
      cv.wait(lock, [&] { return killed; });
      return -1;
    }
    void terminate() override {
      std::lock_guard lock(mu);
      // Counted for kHang too: the test can see that SIGTERM was sent although the process stays.
      owner->terms++;
      if (code == kUntilTerm) killed = true;
      cv.notify_all();
    }
    void kill() override {
      std::lock_guard lock(mu);
      killed = true;
      owner->kills++;
      cv.notify_all();
    }
  };

  base::Result<std::unique_ptr<HostProcess>> start(const std::string& program,
                                                   const std::vector<std::string>& args,
                                                   const std::vector<std::string>& env) override {
    std::lock_guard lock(mu_);
    // Returns before anything is recorded, so a failed start does not appear in startTimes.
    if (failStart) return base::Error("fork/exec " + program + ": Permission denied");
    startTimes.push_back(clock_.now());
    lastArgs = args;
    lastEnv = env;
    auto p = std::make_unique<Proc>();
    p->owner = this;
    // With no script every process ends with 3, which asks for a restart.
    p->code = codes.empty() ? 3 : codes.front();
    // The front code is dropped only while another follows: {3, 0} gives 3, then 0 for each later
    // start, and {3} gives 3 every time.
    if (!codes.empty() && codes.size() > 1) codes.erase(codes.begin());
    started_.notify_all();
    return std::unique_ptr<HostProcess>(std::move(p));
  }

  void waitForStarts(size_t n) {
    std::unique_lock lock(mu_);
    started_.wait(lock, [&] { return startTimes.size() >= n; });
  }

  std::vector<int> codes;  // the last one repeats
  bool failStart = false;
  // Written under mu_ but read by the tests without it, which is sound only once the supervisor's
  // thread has been joined.
  std::vector<base::Clock::time_point> startTimes;
  std::vector<std::string> lastArgs, lastEnv;
  // Atomic because tests read the counters while the supervisor may still be raising them.
  std::atomic<int> kills{0};
  std::atomic<int> terms{0};

 private:
  base::Clock& clock_;
  std::mutex mu_;
  std::condition_variable started_;
};

const remote::HostConfig kConfig{"https://svc", "sess-1", "secret-token", "", false, false};

// The member order matters: task is declared last and so destroyed first, which joins the
// supervisor before the launcher, the clock and the stop sources it uses go away. The thread's
// body takes no stop token, so a test ends the supervisor from outside through `session`.
struct Harness {
  base::FakeClock clock;
  FakeLauncher launcher{clock};
  std::stop_source session;
  // Stopped once the supervisor has returned, so that driveUntilDone() does not wait for a timed
  // wait that will never come.
  std::stop_source done;
  std::jthread task;

  void run() {
    SupervisorOptions o;
    o.clock = &clock;
    o.launcher = &launcher;
    o.program = "/opt/agent/velkor";
    // The options are captured by value because run() returns while the supervisor is still using
    // them.
    task = std::jthread([this, o] {
      runHostSupervised(session.get_token(), kConfig, o);
      done.request_stop();
    });
  }
  // Lets every timed wait of the supervisor pass by stepping the clock by `step`.
  void driveUntilDone(base::Clock::duration step) {
    while (clock.blockUntilWaiters(1, done.get_token())) clock.advance(step);
    task.join();
  }
};

// 0 and 4 end the supervision; any other code, -1 included, leads to a new start. {-1, 3, 4}
// therefore makes three starts, and {3}, which repeats, stops at the default limit of 20.
TEST(Supervisor, ExitStatusDecidesAboutRestart) {
  struct Case {
    std::vector<int> codes;
    size_t starts;
  } cases[] = {
      {{0}, 1}, {{4}, 1}, {{3, 0}, 2}, {{-1, 3, 4}, 3}, {{1, 2, 5, 0}, 4}, {{3}, 20},
  };
  for (const auto& c : cases) {
    Harness h;
    h.launcher.codes = c.codes;
    h.run();
    // The step equals the default restart pause, so one step ends one pause and consecutive starts
    // lie exactly 2s apart.
    h.driveUntilDone(2s);
    EXPECT_EQ(h.launcher.startTimes.size(), c.starts) << c.codes.front();
    for (size_t i = 1; i < h.launcher.startTimes.size(); ++i) {
      EXPECT_EQ(h.launcher.startTimes[i] - h.launcher.startTimes[i - 1], 2s);
    }
  }
}

TEST(Supervisor, HandsOverArgumentAndEnvironment) {
  Harness h;
  h.launcher.codes = {0};
  // Puts an old hand-off into this process's own environment, which the supervisor must replace
  // rather than pass on beside the new one.
  setenv(kHandoffVariable, "stale", 1);
  h.run();
  h.driveUntilDone(2s);
  // The supervisor has been joined by now, so the environment does not change under its hands.
  unsetenv(kHandoffVariable);
  EXPECT_EQ(h.launcher.lastArgs, std::vector<std::string>{"remote-host"});
  ASSERT_FALSE(h.launcher.lastEnv.empty());
  EXPECT_EQ(h.launcher.lastEnv.back(),
            std::string(kHandoffVariable) + "=" + encodeHandoff(kConfig));
  int count = 0;
  for (const auto& e : h.launcher.lastEnv) count += e.rfind("QUORVANE_REMOTE=", 0) == 0;
  EXPECT_EQ(count, 1);
}

// The clock is never advanced here, so the join returns only if the stop request itself cuts the
// pause short.
TEST(Supervisor, EndDuringRestartPauseStartsNothingMore) {
  Harness h;
  h.launcher.codes = {3};
  h.run();
  h.launcher.waitForStarts(1);
  h.clock.blockUntilWaiters(1);  // in the pause
  h.session.request_stop();
  h.task.join();
  EXPECT_EQ(h.launcher.startTimes.size(), 1u);
}

TEST(Supervisor, EndTerminatesTheHostAndKillsItOnlyAfterGrace) {
  struct Case {
    int code;
    int kills;
  } cases[] = {{kUntilTerm, 0}, {kHang, 1}};
  for (const auto& c : cases) {
    Harness h;
    h.launcher.codes = {c.code};
    h.run();
    h.launcher.waitForStarts(1);
    h.session.request_stop();
    if (c.kills > 0) {
      h.clock.blockUntilWaiters(1);  // the grace time
      EXPECT_EQ(h.launcher.terms, 1);
      // One nanosecond short of the default grace of 5s: the supervisor must still be waiting and
      // must not have killed yet. The last nanosecond then brings the kill.
      h.clock.advance(5s - 1ns);
      h.clock.blockUntilWaiters(1);
      EXPECT_EQ(h.launcher.kills, 0);
      h.clock.advance(1ns);
      h.task.join();
    } else {
      // A host that ends on SIGTERM needs no time to pass; one that was never sent it would
      // wait out the grace, which is let pass here so that the test fails instead of hanging.
      for (int i = 0; i < 1000 && h.launcher.terms == 0; ++i) std::this_thread::sleep_for(10ms);
      // Reached with no SIGTERM only after 1000 polls of 10ms, about ten seconds of real time.
      if (h.launcher.terms == 0) {
        h.clock.blockUntilWaiters(1);
        h.clock.advance(5s);
      }
      h.task.join();
    }
    EXPECT_EQ(h.launcher.terms, 1) << c.code;
    EXPECT_EQ(h.launcher.kills, c.kills) << c.code;
    EXPECT_EQ(h.launcher.startTimes.size(), 1u);
  }
}

TEST(Supervisor, FailedStartIsLoggedOnceWithoutRetry) {
  Harness h;
  h.launcher.failStart = true;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int old = base::setLogStderrFd(fds[1]);
  h.run();
  // Nobody steps the clock in this test, so a restart pause after the failed start would keep this
  // join from returning.
  h.task.join();
  base::setLogStderrFd(old);
  ::close(fds[1]);
  char buf[512] = {};
  // The write end is closed before this read, so an empty log gives 0 and fails the assertion
  // below instead of blocking.
  ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
  ::close(fds[0]);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buf).find(
                "Fernsteuerung starten: fork/exec /opt/agent/velkor: Permission denied\n"),
            std::string::npos)
      << buf;
  EXPECT_EQ(std::string(buf).find("secret-token"), std::string::npos);
}

// The name must match up to and including the equals sign: QUORVANE_REMOTEX shares the prefix and
// has to stay. The other entries keep their order and the new one comes last.
TEST(Supervisor, HostEnvironmentReplacesInheritedVariable) {
  const char* env[] = {"A=1", "QUORVANE_REMOTE=old", "QUORVANE_REMOTEX=keep", "B=2", nullptr};
  auto out = hostEnvironment(env, "new");
  EXPECT_EQ(out, (std::vector<std::string>{"A=1", "QUORVANE_REMOTEX=keep", "B=2",
                                           "QUORVANE_REMOTE=new"}));
}

// Real processes: the stand-in host program next to this test.
class SupervisorProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps test processes that run side by side from sharing one output file.
    out_ = std::filesystem::temp_directory_path() / ("fake-host-" + std::to_string(::getpid()));
    std::filesystem::remove(out_);
    setenv("FAKE_HOST_OUT", out_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("FAKE_HOST_OUT");
    unsetenv("FAKE_HOST_MODE");
    std::filesystem::remove(out_);
  }
  // Empty while the file does not exist, which the tests below use to wait until the host has
  // started and written something.
  std::string output() {
    std::ifstream f(out_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::filesystem::path out_;
};

TEST_F(SupervisorProcessTest, StartsOwnProgramWithHandoffAndNullStreams) {
  // 4 ends the supervision after one start, so the call below returns although its token is never
  // stopped.
  setenv("FAKE_HOST_MODE", "exit:4", 1);
  SupervisorOptions o;
  o.program = FAKE_HOST_PATH;
  std::stop_source never;
  runHostSupervised(never.get_token(), kConfig, o);
  std::string got = output();
  EXPECT_NE(got.find("arg:remote-host\n"), std::string::npos) << got;
  EXPECT_NE(got.find("env:QUORVANE_REMOTE=" + encodeHandoff(kConfig) + "\n"), std::string::npos);
  for (const char* fd : {"fd0:/dev/null", "fd1:/dev/null", "fd2:/dev/null"}) {
    EXPECT_NE(got.find(fd), std::string::npos) << fd;
  }
}

TEST_F(SupervisorProcessTest, RealHostIgnoringTheEndIsKilledAndReaped) {
  setenv("FAKE_HOST_MODE", "hang", 1);
  SupervisorOptions o;
  o.program = FAKE_HOST_PATH;
  o.grace = 50ms;
  std::stop_source session;
  std::jthread stopper([&] {
    // The end may come at any moment; the supervisor must handle it whenever it arrives.
    while (output().empty()) std::this_thread::yield();
    session.request_stop();
  });
  runHostSupervised(session.get_token(), kConfig, o);
  // No child left behind: nothing to reap.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  // ECHILD means that this process has no child at all, neither running nor waiting to be reaped;
  // a child still running would have made waitpid return 0.
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(SupervisorProcessTest, HostEndsOnSigtermThoughTheSupportProcessBlocksIt) {
  // The console mode blocks SIGTERM in every thread of the support process; the host process
  // must not inherit that, or the end's SIGTERM would not reach it.
  setenv("FAKE_HOST_MODE", "sleep", 1);
  // On a fake clock the grace cannot run out by itself, so the host ends through SIGTERM or
  // because the safety thread below moves the clock.
  base::FakeClock clock;
  SupervisorOptions o;
  o.program = FAKE_HOST_PATH;
  o.clock = &clock;
  std::stop_source session;
  std::atomic<bool> graceUsed = false;
  std::jthread supervisor([&] {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // Blocks SIGTERM only in the thread that starts the host, since a child takes its signal mask
    // from the thread that creates it.
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    runHostSupervised(session.get_token(), kConfig, o);
  });
  while (output().empty()) std::this_thread::yield();
  session.request_stop();
  // Only when SIGTERM did not end it: the grace passes, so that the test ends.
  std::jthread safety([&](std::stop_token st) {
    if (clock.blockUntilWaiters(1, st) && !st.stop_requested()) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      // The predicate is never true, so the wait ends after 20 real seconds or on a stop request;
      // the second check tells the two apart.
      if (!cv.wait_for(lock, st, 20s, [] { return false; }) && !st.stop_requested()) {
        // Set before the clock moves, so the flag is already true if the supervisor returns
        // because of the grace.
        graceUsed = true;
        clock.advance(o.grace);
      }
    }
  });
  supervisor.join();
  safety.request_stop();
  EXPECT_FALSE(graceUsed) << "the host process did not end on SIGTERM";
}

TEST(Supervisor, OwnExecutableIsAbsolute) {
  std::string p = base::os::ownExecutable();
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p.front(), '/');
  EXPECT_TRUE(std::filesystem::exists(p));
}

TEST(Supervisor, EachFailedEndBeforeARestartIsLogged) {
  remote::LogCapture log;
  Harness h;
  // The first three codes each lead to a restart and 0 ends the supervision, hence four starts, of
  // which only those ending with 3 and 5 log a status.
  h.launcher.codes = {3, -1, 5, 0};
  h.run();
  h.driveUntilDone(2s);
  ASSERT_EQ(h.launcher.startTimes.size(), 4u);
  const std::string lines = log.lines();
  EXPECT_NE(lines.find("Fernsteuerung beendet mit Status 3\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Fernsteuerung beendet mit Status 5\n"), std::string::npos) << lines;
  // A normal end is no news, and a signal is told by the process's waiter, which the fake lacks.
  EXPECT_EQ(lines.find("Status 0"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("Status -1"), std::string::npos) << lines;
}

TEST(Supervisor, AHostProcessEndedBySignalIsLogged) {
  remote::LogCapture log;
  // The shell replaces $$ with its own process ID and so sends the signal to itself.
  auto proc = HostLauncher::real().start("/bin/sh", {"-c", "kill -SEGV $$"}, {});
  ASSERT_TRUE(proc) << proc.error().message();
  EXPECT_EQ((*proc)->wait(), -1);
  EXPECT_NE(log.lines().find("Fernsteuerung durch Signal " + std::to_string(SIGSEGV) + " beendet"),
            std::string::npos)
      << log.lines();
}

}  // namespace
}  // namespace velkor
