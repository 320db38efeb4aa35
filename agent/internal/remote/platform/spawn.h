// Starting child processes: the one place in the tree that does. Every child starts clean, with
// the default signal mask and dispositions and with no descriptor of the caller but the three
// standard ones, whatever the caller's threads have blocked or opened (sockets that are not
// close-on-exec, a console mode that blocks SIGINT and SIGTERM).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace remote {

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

}  // namespace remote
