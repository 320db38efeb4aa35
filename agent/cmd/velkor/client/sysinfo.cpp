/*
 * Asks the operating system about this computer and its user. One function runs a helper program
 * and collects its output through a pipe, one reads the account entry of the real user ID, and one
 * trims text. They share no state and report failure as false or an empty string.
 */
#include "velkor/client/sysinfo.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "remote/platform/spawn.h"

namespace velkor {

std::string trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  // Empty or all-white input ends here, which also keeps npos out of the length computed below.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

bool runTool(const std::vector<std::string>& argv, std::string& out) {
  out.clear();
  int fds[2];
  if (::pipe(fds) != 0) return false;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);  // the child gets its own copy as standard output
  // The parent closes its own write end right after this; while it stayed open, the read loop
  // would never see the end of the output.
  auto pid = remote::spawnChild({.argv = argv, .out = fds[1]});
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return false;
  }
  char buf[4096];
  // Drain the pipe before waiting: a child with more output than the pipe holds blocks in its
  // write and would never exit.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string localUser() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return {};
  }
  std::string login = pw.pw_name ? pw.pw_name : "";
  // The GECOS field holds the full name first, followed by comma-separated extras.
  std::string full = pw.pw_gecos ? pw.pw_gecos : "";
  // Without a comma find returns npos and the whole field is kept.
  full = full.substr(0, full.find(','));
  if (full.empty()) return login;
  return full + " (" + login + ")";
}

}  // namespace velkor
