#include "base/os/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

extern char** environ;

namespace base::os {
namespace {

// Owns a descriptor.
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

// Everything posix_spawn needs, prepared in full before it is called, so that spawnDetached can
// call it in a forked child without allocating.
class Prepared {
 public:
  Prepared() {
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_init(&actions_);
  }
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  ~Prepared() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }

  // 0 or the errno of the step that failed. Keeps its own copy of `spec`.
  int prepare(ChildSpec spec) {
    spec_ = std::move(spec);
    const ChildSpec& s = spec_;
    for (const auto& a : s.argv) args_.push_back(const_cast<char*>(a.c_str()));
    args_.push_back(nullptr);
    if (s.env) {
      for (const auto& e : *s.env) envp_.push_back(const_cast<char*>(e.c_str()));
      envp_.push_back(nullptr);
    }

    // A child starts with nothing blocked and every signal at its default, not ignored.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (int rc = ::posix_spawnattr_setsigmask(&attr_, &none)) return rc;
    if (int rc = ::posix_spawnattr_setsigdefault(&attr_, &all)) return rc;

    const int given[3] = {s.in, s.out, s.err};
    for (int target = 0; target < 3; ++target) {
      int rc = given[target] >= 0
                   ? ::posix_spawn_file_actions_adddup2(&actions_, given[target], target)
                   : ::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null",
                                                        target == 0 ? O_RDONLY : O_WRONLY, 0);
      if (rc != 0) return rc;
    }
    if (int rc = detail::closeOtherDescriptors(actions_, flags)) return rc;
    return ::posix_spawnattr_setflags(&attr_, flags);
  }

  // 0 or the errno of the failed start.
  int spawn(pid_t& pid) {
    return ::posix_spawn(&pid, args_[0], &actions_, &attr_, args_.data(),
                         envp_.empty() ? environ : envp_.data());
  }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  ChildSpec spec_;  // what args_ and envp_ point into
  std::vector<char*> args_, envp_;
};

base::Status checkProgram(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    return base::Error("Programmstart: kein absoluter Programmpfad");
  }
  return {};
}

}  // namespace

base::Result<pid_t> spawnChild(const ChildSpec& spec) {
  if (auto st = checkProgram(spec.argv); !st) return st.error();
  Prepared p;
  if (int rc = p.prepare(spec)) return base::Error::sys(rc, "Programmstart");
  pid_t pid = -1;
  if (int rc = p.spawn(pid)) return base::Error::sys(rc, spec.argv[0]);
  return pid;
}

base::Status spawnDetached(const std::vector<std::string>& argv) {
  if (auto st = checkProgram(argv); !st) return st;
  Prepared p;
  if (int rc = p.prepare({.argv = argv})) return base::Error::sys(rc, "Programmstart");

  int fds[2];
  if (::pipe(fds) != 0) return base::Error::sys(errno, "Programmstart");
  Fd readEnd(fds[0]), writeEnd(fds[1]);
  for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);

  // The intermediate child starts the program and ends at once, so the program becomes an
  // orphan that init reaps. Between fork and _exit only posix_spawn and write run: posix_spawn
  // (not the path-searching variant) works from prepared data without allocating or locking.
  pid_t child = ::fork();
  if (child < 0) return base::Error::sys(errno, "Programmstart");
  if (child == 0) {
    pid_t grandchild;
    int rc = p.spawn(grandchild);
    ssize_t ignored = ::write(writeEnd.get(), &rc, sizeof rc);
    (void)ignored;
    ::_exit(0);
  }
  writeEnd.reset();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int rc = 0;
  ssize_t n;
  do {
    n = ::read(readEnd.get(), &rc, sizeof rc);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof rc)) return base::Error("Programmstart: abgebrochen");
  if (rc != 0) return base::Error::sys(rc, argv[0]);
  return {};
}

bool runTool(const std::vector<std::string>& argv, std::string& out) {
  out.clear();
  int fds[2];
  if (::pipe(fds) != 0) return false;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);  // the child gets its own copy as standard output
  auto pid = spawnChild({.argv = argv, .out = fds[1]});
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return false;
  }
  char buf[4096];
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

}  // namespace base::os
