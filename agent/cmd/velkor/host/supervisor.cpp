#include "velkor/host/supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/log.h"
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
    return -1;
  }

  void kill() override {
    std::lock_guard lock(mu_);
    if (!reaped_) ::kill(pid_, SIGKILL);
  }

 private:
  pid_t pid_;
  std::mutex mu_;
  bool reaped_ = false;
};

class SpawnLauncher final : public HostLauncher {
 public:
  base::Result<std::unique_ptr<HostProcess>> start(const std::string& program,
                                                   const std::vector<std::string>& args,
                                                   const std::vector<std::string>& env) override {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (int fd = 0; fd <= 2; ++fd) {
      posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return base::Error::sys(rc, "fork/exec " + program);
    return std::unique_ptr<HostProcess>(std::make_unique<SpawnedProcess>(pid));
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
  std::string program = options.program.empty() ? ownExecutable() : options.program;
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
    if (!clock.sleepFor(options.restartPause, st)) return;
  }
}

}  // namespace velkor
