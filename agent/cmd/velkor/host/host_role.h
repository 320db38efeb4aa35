// The host role of the executable: takes the session's hand-off from the environment, watches
// the support process, and runs one remote session.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <stop_token>

#include "base/clock.h"
#include "remote/protocol/hostconfig.h"

namespace velkor {

struct HostEntryOptions {
  // The session itself; the product runs remote::runHost.
  std::function<int(std::stop_token, const remote::HostConfig&)> runHost;
  base::Clock* clock = nullptr;          // nullptr: the real clock
  std::function<pid_t()> parentPid;      // nullptr: getppid
  std::function<void(int)> exitProcess;  // nullptr: _exit
  std::chrono::nanoseconds checkInterval = std::chrono::seconds(1);
  std::chrono::nanoseconds parentGoneGrace = std::chrono::seconds(3);
};

// Reads and removes QUORVANE_REMOTE, decodes it (4 on any fault or an empty session ID), forces
// the user agent, starts the parent watch (when the parent process changes: stop the session,
// wait the grace time, end the process with 0) and returns runHost's exit code.
int runRemoteHostWith(const HostEntryOptions& options);

// The host role as the product runs it: runRemoteHostWith with remote::runHost, ended in order by
// SIGINT and SIGTERM. Returns the exit status for the process (0 over, 3 restart, 4 do not
// restart).
int runRemoteHost();

}  // namespace velkor
