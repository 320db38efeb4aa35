#include "base/os/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace base::os {
namespace {

// A FIFO in a fresh directory: reading it blocks until the started program has written and
// closed it, so the test waits for the program without sleeping.
class FifoDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/spawn_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fifo_ = dir_ + "/out";
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
  }
  void TearDown() override {
    ::unlink(fifo_.c_str());
    ::rmdir(dir_.c_str());
  }
  std::string readAll() {
    int fd = ::open(fifo_.c_str(), O_RDONLY);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
    ::close(fd);
    return out;
  }
  std::string dir_, fifo_;
};

TEST_F(FifoDir, ArgumentsArriveUnchangedAndNoZombieRemains) {
  // The program is a shell here only to echo its arguments back; spawnDetached itself never
  // interprets them.
  const std::string tricky = "Eve \"the\" \\admin\\ $(touch /tmp/x); `id` 'q'";
  ASSERT_TRUE(spawnDetached({"/bin/sh", "-c", "printf '%s|' \"$@\" > \"$0\"", fifo_, tricky, ""}));
  EXPECT_EQ(readAll(), tricky + "||");
  int status;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);  // no child of ours is left to reap
  EXPECT_EQ(errno, ECHILD);
}

// Runs `script` with /bin/sh through spawnChild and returns its standard output.
std::string runChild(const std::string& script) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  auto pid = spawnChild({.argv = {"/bin/sh", "-c", script}, .out = fds[1]});
  ::close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fds[0]);
  if (!pid) return pid.error().message();
  int status = 0;
  ::waitpid(*pid, &status, 0);
  return out;
}

TEST_F(FifoDir, ChildrenStartWithoutTheCallersDescriptorsAndSignalState) {
  // The shell reports its own open descriptors, then becomes grep, which reports the blocked and
  // ignored signals it took over. Read from outside, the shell's mask would show what it blocks
  // for a moment while it starts a command.
  const std::string report = "ls /proc/$$/fd; exec grep -E '^Sig(Blk|Ign)' /proc/self/status";
  const std::string clean = "0\n1\n2\nSigBlk:\t0000000000000000\nSigIgn:\t";
  struct Case {
    const char* name;
    std::function<std::string()> run;
  } cases[] = {
      {"spawnChild", [&] { return runChild(report); }},
      {"spawnDetached",
       [&] {
         auto st = spawnDetached({"/bin/sh", "-c", "exec > \"$0\"; " + report, fifo_});
         return st ? readAll() : st.error().message();
       }},
  };
  // A careless caller: a descriptor without close-on-exec, SIGTERM blocked, SIGUSR1 ignored.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &old), 0);
  for (const auto& tc : cases) {
    std::string got;
    std::thread([&] {
      sigset_t term;
      sigemptyset(&term);
      sigaddset(&term, SIGTERM);
      pthread_sigmask(SIG_BLOCK, &term, nullptr);
      got = tc.run();
    }).join();
    ASSERT_EQ(got.substr(0, clean.size()), clean) << tc.name << ":\n" << got;
    // glibc's posix_spawn leaves its own two internal signals (32 and 33) ignored; every
    // program's start-up takes them over. The standard signals must be at their default.
    const unsigned long long ignored = std::stoull(got.substr(clean.size()), nullptr, 16);
    EXPECT_EQ(ignored & 0x7fffffffull, 0u) << tc.name << ":\n" << got;
  }
  ::sigaction(SIGUSR1, &old, nullptr);
  ::close(leaked);
}

TEST(SpawnTest, ChildGetsTheGivenEnvironmentAndStandardInput) {
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::write(in[1], "eingabe", 7), 7);
  ::close(in[1]);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  auto pid = spawnChild(
      {.argv = {"/bin/sh", "-c", "read line; printf '%s|%s|%s' \"$line\" \"$A\" \"$HOME\""},
       .env = std::vector<std::string>{"A=b c"},
       .in = in[0],
       .out = out[1]});
  ::close(in[0]);
  ::close(out[1]);
  ASSERT_TRUE(pid) << pid.error().message();
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_EQ(got, "eingabe|b c|");
}

TEST(SpawnTest, MissingProgramReportsTheSystemError) {
  auto st = spawnDetached({"/nonexistent/notify-tool", "x"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().sysErrno(), ENOENT);
  auto pid = spawnChild({.argv = {"/nonexistent/notify-tool"}});
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().sysErrno(), ENOENT);
  int status;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
}

TEST(SpawnTest, RelativeOrEmptyProgramIsRefused) {
  EXPECT_FALSE(spawnDetached({}));
  EXPECT_FALSE(spawnDetached({"osascript", "-e", "x"}));
  EXPECT_FALSE(spawnChild({.argv = {"sw_vers"}}));
}

}  // namespace
}  // namespace base::os
