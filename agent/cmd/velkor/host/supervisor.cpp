#include "velkor/host/supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/os/process.h"
#include "velkor/host/handoff.h"

extern char** environ;

namespace velkor {
namespace {

class SpawnedProcess final : public HostProcess {
 public:
  explicit SpawnedProcess(pid_t pid) : pid_(pid) {}
  ~SpawnedProcess() override {
    // The supervisor always waits; this only guards against a forgotten child.
    if (!reaped_) {
      kill();
      wait();
    }
  }

  int wait() override {
    // Wait without reaping first, so that kill() can never hit a recycled process ID: the
    // zombie keeps the ID until it is reaped under the lock below.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    std::lock_guard lock(mu_);
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    reaped_ = true;
    if (r == pid_ && WIFEXITED(status)) return WEXITSTATUS(status);
    // A crash leaves no line of its own in the session's log; this one says what happened.
    if (r == pid_ && WIFSIGNALED(status)) {
      base::logf("Fernsteuerung durch Signal %d beendet", WTERMSIG(status));
    }
    return -1;
  }

  void terminate() override { signal(SIGTERM); }
  void kill() override { signal(SIGKILL); }

 private:
  void signal(int sig) {
    std::lock_guard lock(mu_);
    if (!reaped_) ::kill(pid_, sig);
  }

  pid_t pid_;
  std::mutex mu_;
  bool reaped_ = false;
};

class SpawnLauncher final : public HostLauncher {
 public:
  base::Result<std::unique_ptr<HostProcess>> start(const std::string& program,
                                                   const std::vector<std::string>& args,
                                                   const std::vector<std::string>& env) override {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    auto pid = base::os::spawnChild({.argv = std::move(argv), .env = env});
    if (!pid) return base::Error::wrap("fork/exec " + pid.error().message(), pid.error());
    return std::unique_ptr<HostProcess>(std::make_unique<SpawnedProcess>(*pid));
  }
};

// The exit signal of one host process, fired by its waiter task.
struct ExitSignal {
  std::mutex mu;
  std::condition_variable_any cv;
  bool fired = false;
  int code = -1;
};

}  // namespace

HostLauncher& HostLauncher::real() {
  static SpawnLauncher* l = new SpawnLauncher;
  return *l;
}

std::vector<std::string> hostEnvironment(const char* const* current, const std::string& handoff) {
  const std::string prefix = std::string(kHandoffVariable) + "=";
  std::vector<std::string> env;
  for (const char* const* e = current; e && *e; ++e) {
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) == 0) continue;
    env.emplace_back(*e);
  }
  env.push_back(prefix + handoff);
  return env;
}

void runHostSupervised(std::stop_token st, const remote::HostConfig& config,
                       const SupervisorOptions& options) {
  base::Clock& clock = options.clock ? *options.clock : base::Clock::real();
  HostLauncher& launcher = options.launcher ? *options.launcher : HostLauncher::real();
  std::string program = options.program.empty() ? base::os::ownExecutable() : options.program;
  if (program.empty()) return;
  const std::string handoff = encodeHandoff(config);

  for (int start = 1; start <= options.maxStarts; ++start) {
    if (st.stop_requested()) return;
    auto proc = launcher.start(program, {"remote-host"}, hostEnvironment(environ, handoff));
    if (!proc) {
      base::logf("Fernsteuerung starten: %v", proc.error());
      return;
    }
    HostProcess& host = **proc;
    ExitSignal ended;
    std::jthread waiter([&host, &ended] {
      int code = host.wait();
      std::lock_guard lock(ended.mu);
      ended.code = code;
      ended.fired = true;
      ended.cv.notify_all();
    });

    std::unique_lock lock(ended.mu);
    ended.cv.wait(lock, st, [&] { return ended.fired; });
    if (!ended.fired) {
      host.terminate();
      std::stop_source never;
      if (!clock.waitUntil(lock, ended.cv, never.get_token(), clock.now() + options.grace,
                           [&] { return ended.fired; })) {
        host.kill();
        ended.cv.wait(lock, [&] { return ended.fired; });
      }
      return;
    }
    int code = ended.code;
    lock.unlock();
    waiter.join();
    if (code == 0 || code == 4) return;
    // The host process ends a failed session without a line of its own (a broken connection is
    // not worth one there); the restart is, so that a session that keeps failing shows in the log.
    if (code > 0) base::logf("Fernsteuerung beendet mit Status %d", code);
    if (!clock.sleepFor(options.restartPause, st)) return;
  }
}

}  // namespace velkor
