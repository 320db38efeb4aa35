// Linux: the pretty host name of systemd's machine-info (else the kernel's host name), the
// NAME and VERSION_ID of os-release, the XDG configuration directory, affinity masks and glibc's
// allocator.
#include "base/os/system.h"

#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace base::os {

namespace {

// The value of KEY=value in an environment-style file, with its shell quoting removed.
std::string envFileValue(const char* path, std::string_view key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 ||
        line[key.size()] != '=') {
      continue;
    }
    std::string v = trimSpace(std::string_view(line).substr(key.size() + 1));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return {};
}

}  // namespace

std::string hostname() {
  std::string pretty = trimSpace(envFileValue("/etc/machine-info", "PRETTY_HOSTNAME"));
  if (!pretty.empty()) return pretty;
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string osVersion() {
  const char* path = "/etc/os-release";
  if (::access(path, R_OK) != 0) path = "/usr/lib/os-release";
  return trimSpace(envFileValue(path, "NAME") + " " + envFileValue(path, "VERSION_ID"));
}

std::string userConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (!home || !home[0]) return {};
  return std::string(home) + "/.config";
}

int usableProcessors() {
  // A container or taskset may allow fewer processors than are online.
  int affinity = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) affinity = CPU_COUNT(&set);
  return processorCount(affinity, ::sysconf(_SC_NPROCESSORS_ONLN));
}

void tuneHostAllocator() {
#ifdef M_TRIM_THRESHOLD
  // Without a higher trim threshold glibc keeps returning and refaulting heap pages at transfer
  // speed.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}

}  // namespace base::os
