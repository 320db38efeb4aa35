#include "remote/platform/spawn.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/format.h"

namespace remote {
namespace {

// RAII for the two ends of the start-report pipe.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Runs in the forked child of a possibly multi-threaded process: only async-signal-safe calls.
[[noreturn]] void execGrandchild(const char* path, char* const* args, int reportFd, int maxFd) {
  for (int fd = 3; fd < maxFd; ++fd) {
    if (fd != reportFd) ::close(fd);
  }
  ::execv(path, args);
  int err = errno;
  ssize_t ignored = ::write(reportFd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

base::Status spawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    return base::Error("Programmstart: kein absoluter Programmpfad");
  }
  // Everything the child needs is prepared before fork; after it only async-signal-safe calls.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int maxFd = 1024;
  if (struct rlimit rl; ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    maxFd = static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 65536));
  }

  int fds[2];
  if (::pipe(fds) != 0) return base::Error::sys(errno, "Programmstart");
  Fd readEnd(fds[0]), writeEnd(fds[1]);
  for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);

  pid_t child = ::fork();
  if (child < 0) return base::Error::sys(errno, "Programmstart");
  if (child == 0) {
    // The intermediate child ends at once, so the program becomes an orphan that init reaps.
    pid_t grandchild = ::fork();
    if (grandchild == 0) execGrandchild(args[0], args.data(), writeEnd.get(), maxFd);
    if (grandchild < 0) {
      int err = errno;
      ssize_t ignored = ::write(writeEnd.get(), &err, sizeof err);
      (void)ignored;
    }
    ::_exit(0);
  }
  writeEnd.reset();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes on a successful exec (close-on-exec) or carries the errno of the failure.
  int err = 0;
  ssize_t n;
  do {
    n = ::read(readEnd.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof err)) return base::Error::sys(err, argv[0]);
  return {};
}

}  // namespace remote
