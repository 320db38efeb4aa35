#include "remote/platform/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace remote {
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

TEST_F(FifoDir, DescriptorsOfTheCallerAreNotInherited) {
  int secret = ::open("/dev/null", O_RDONLY);  // without close-on-exec, like a careless socket
  ASSERT_GE(secret, 3);
  ASSERT_TRUE(spawnDetached({"/bin/sh", "-c",
                             "if [ -e /proc/self/fd/$1 ]; then echo open; else echo closed; fi "
                             "> \"$0\"",
                             fifo_, std::to_string(secret)}));
  EXPECT_EQ(readAll(), "closed\n");
  ::close(secret);
}

TEST(SpawnTest, MissingProgramReportsTheSystemError) {
  auto st = spawnDetached({"/nonexistent/notify-tool", "x"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().sysErrno(), ENOENT);
  int status;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
}

TEST(SpawnTest, RelativeOrEmptyProgramIsRefused) {
  EXPECT_FALSE(spawnDetached({}));
  EXPECT_FALSE(spawnDetached({"osascript", "-e", "x"}));
}

}  // namespace
}  // namespace remote
