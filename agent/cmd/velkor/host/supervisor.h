// Supervision of the host process of one remote session (support side): starts the program's
// own executable with "remote-host" and the session's hand-off, restarts it when it ends with a
// status that asks for it, and stops it when the session ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/os/process.h"
#include "remote/protocol/hostconfig.h"

namespace velkor {

// A started host process. wait() and kill() may be called from different threads.
class HostProcess {
 public:
  virtual ~HostProcess() = default;
  // Blocks until the process has ended and is reaped; its exit code, or -1 when a signal ended
  // it or no status is available. Called once.
  virtual int wait() = 0;
  // SIGTERM, unless the process has already been reaped: the host process ends its session
  // as on a cancel, releasing what it holds down.
  virtual void terminate() = 0;
  // SIGKILL, unless the process has already been reaped.
  virtual void kill() = 0;
};

// Starts processes. The real one uses base::os::spawnChild: standard input, output and error on the
// null device, the working directory inherited, nothing else of the caller's descriptors and
// signal mask.
class HostLauncher {
 public:
  virtual ~HostLauncher() = default;
  virtual base::Result<std::unique_ptr<HostProcess>> start(const std::string& program,
                                                           const std::vector<std::string>& args,
                                                           const std::vector<std::string>& env) = 0;
  static HostLauncher& real();
};

struct SupervisorOptions {
  base::Clock* clock = nullptr;      // nullptr: the real clock
  HostLauncher* launcher = nullptr;  // nullptr: HostLauncher::real()
  std::string program;               // empty: the own executable
  int maxStarts = 20;
  std::chrono::nanoseconds restartPause = std::chrono::seconds(2);
  std::chrono::nanoseconds grace = std::chrono::seconds(5);
};

// The environment for the host process: `current` without any QUORVANE_REMOTE entry, then
// QUORVANE_REMOTE=`handoff` at the end.
std::vector<std::string> hostEnvironment(const char* const* current, const std::string& handoff);

// When `st` is stopped, the host process gets SIGTERM at once and SIGKILL when it is still there
// after options.grace. Returns when `st` is stopped (after the host process has ended), when the
// host process ended with 0 or 4, when it could not be started ("Fernsteuerung starten: %v"
// logged), when the own executable cannot be found, or after the last allowed start. Runs on the
// session's task.
void runHostSupervised(std::stop_token st, const remote::HostConfig& config,
                       const SupervisorOptions& options = {});

}  // namespace velkor
