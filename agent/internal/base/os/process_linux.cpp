#include "base/os/process.h"

#include <unistd.h>

#include <climits>

namespace base::os {

// glibc runs this as close_range in the child, after the standard descriptors' dup2.
int detail::closeOtherDescriptors(posix_spawn_file_actions_t& actions, short&) {
  return ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
}

std::string ownExecutable() {
  // The kernel reports the resolved absolute path.
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0 || buf[0] != '/') return {};
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace base::os
