// macOS: the computer name from scutil, the product name and version from sw_vers, and the
// Application Support folder as configuration directory.
#include "base/os/system.h"

#include <unistd.h>

#include <cstdlib>

#include "base/os/process.h"

namespace base::os {

std::string hostname() {
  std::string out;
  if (runTool({"/usr/sbin/scutil", "--get", "ComputerName"}, out) && out.size() >= 2) {
    return trimSpace(out);
  }
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string osVersion() {
  std::string name, version;
  if (!runTool({"/usr/bin/sw_vers", "-productName"}, name)) name.clear();
  if (!runTool({"/usr/bin/sw_vers", "-productVersion"}, version)) version.clear();
  return trimSpace(trimSpace(name) + " " + trimSpace(version));
}

std::string userConfigDir() {
  const char* home = std::getenv("HOME");
  if (!home || !home[0]) return {};
  return std::string(home) + "/Library/Application Support";
}

// macOS has no affinity masks: every online processor may run the process.
int usableProcessors() {
  return processorCount(0, ::sysconf(_SC_NPROCESSORS_ONLN));
}

// The system allocator keeps freed pages of its zones for reuse on its own; there is nothing to
// tune.
void tuneHostAllocator() {}

}  // namespace base::os
