#include "velkor/host/own_executable.h"

#include <unistd.h>

#include <climits>

namespace velkor {

std::string ownExecutable() {
  // The kernel reports the resolved absolute path.
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return {};
  return executableFromReport(std::string_view(buf, static_cast<size_t>(n)), {});
}

}  // namespace velkor
