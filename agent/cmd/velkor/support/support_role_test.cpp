/*
 * Runs the support role in-process with a service URL that has a path, expecting status 1 and a
 * log line that names the URL.
 */
#include "velkor/support/support_role.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/log.h"

namespace velkor {
namespace {

TEST(SupportRole, BadServiceUrlEndsWithStatus1) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int old = base::setLogStderrFd(fds[1]);
  ::setenv("QUORVANE_SERVICE_URL", "https://127.0.0.1:8443/pfad", 1);
  EXPECT_EQ(runUI(), 1);
  ::unsetenv("QUORVANE_SERVICE_URL");
  // Closing the write end before reading makes an empty log give n == 0 instead of a blocked read.
  base::setLogStderrFd(old);
  ::close(fds[1]);
  char buf[4096];
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buf, static_cast<size_t>(n)).find("https://127.0.0.1:8443/pfad"),
            std::string::npos);
}

}  // namespace
}  // namespace velkor
