// Processes: starting children (the one place in the tree that does), running a tool for its
// output, and finding the running program's own executable file. Every child starts clean, with
// the default signal mask and dispositions and with no descriptor of the caller but the three
// standard ones, whatever the caller's threads have blocked or opened (sockets that are not
// close-on-exec, a console mode that blocks SIGINT and SIGTERM).
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base::os {

struct ChildSpec {
  // argv[0] is the absolute path of the program and also its own name; no shell is involved,
  // so the arguments reach the program exactly as given whatever characters they hold.
  std::vector<std::string> argv = {};
  // "NAME=value" entries; none: the caller's environment.
  std::optional<std::vector<std::string>> env = std::nullopt;
  // The caller's descriptors that become the child's standard input, output and error; -1 is
  // the null device. They stay the caller's: it closes them.
  int in = -1, out = -1, err = -1;
};

// Starts the child and returns its process ID; the caller must reap it (waitpid). An error when
// argv[0] is not an absolute path or the program could not be started (the errno of the
// failure, ENOENT for a missing program). Any thread.
[[nodiscard]] base::Result<pid_t> spawnChild(const ChildSpec& spec);

// Starts the program at the absolute path argv[0] as spawnChild does, with the caller's
// environment and the null device as standard input, output and error. Returns once the program
// has been started (or failed to start); it is never waited for, and no zombie remains: the
// program runs as a grandchild that the system's init process reaps. Any thread.
[[nodiscard]] base::Status spawnDetached(const std::vector<std::string>& argv);

// Runs the program at the absolute path argv[0] (no shell, standard input and error on
// /dev/null) and returns its standard output, or nothing when it could not run or ended with a
// status other than 0.
bool runTool(const std::vector<std::string>& argv, std::string& out);

// The absolute path of the running executable, with symbolic links resolved where the system
// reports them; empty when the system does not tell or the file cannot be found. The supervisor
// starts it again as the host process: it must be the same program file as the support process.
// Any thread.
std::string ownExecutable();

// The absolute form of the system's report of the executable's path (the Mac's report may be
// relative): an absolute report as it is; a relative one (a leading "./" dropped) below
// `startDir`, the working directory the process had when it started. Empty when the report is
// empty, or relative while `startDir` is not absolute.
std::string executableFromReport(std::string_view report, std::string_view startDir);

namespace detail {

// The per-platform part of spawnChild: arranges that the child keeps no descriptor above 2.
// Called after the standard descriptors' file actions are added; may add to `flags` (the
// attributes' flags, set by the caller) or to `actions`. Returns 0 or an errno.
int closeOtherDescriptors(posix_spawn_file_actions_t& actions, short& flags);

}  // namespace detail

}  // namespace base::os
