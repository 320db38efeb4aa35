// Starting helper programs (notification tools) without a shell and without waiting for them.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace remote {

// Starts the program at the absolute path argv[0] with the arguments argv (argv[0] included as
// the program's own name), with the caller's environment. No shell is involved, so the
// arguments reach the program exactly as given whatever characters they hold. Returns once the
// program has been started (or failed to start); it is never waited for, and no zombie remains:
// the program runs as a grandchild that the system's init process reaps. File descriptors other
// than standard input, output and error are not passed on. Any thread.
[[nodiscard]] base::Status spawnDetached(const std::vector<std::string>& argv);

}  // namespace remote
