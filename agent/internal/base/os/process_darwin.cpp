#include "base/os/process.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

// libSystem (dyld). It reports the path the program was started with, which may be relative and
// may go through symbolic links. 0 on success; -1 with *bufsize set to the size needed when the
// buffer is too small.
extern "C" int _NSGetExecutablePath(char* buf, uint32_t* bufsize);

// Defined by the system's spawn.h; the value is its own, for compile checks without those headers.
#ifndef POSIX_SPAWN_CLOEXEC_DEFAULT
#define POSIX_SPAWN_CLOEXEC_DEFAULT 0x4000
#endif

namespace base::os {
namespace {

std::string currentDirectory() {
  std::unique_ptr<char, decltype(&::free)> dir(::getcwd(nullptr, 0), &::free);
  return dir ? std::string(dir.get()) : std::string();
}

// A relative report is relative to the working directory at start, which later code may change;
// taken while the executable's objects are initialised, before main.
const std::string kStartDirectory = currentDirectory();

}  // namespace

// Every descriptor not named by a file action is closed in the child.
int detail::closeOtherDescriptors(posix_spawn_file_actions_t&, short& flags) {
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  return 0;
}

std::string executableFromReport(std::string_view report, std::string_view startDir) {
  if (report.starts_with('/')) return std::string(report);
  if (report.starts_with("./")) report.remove_prefix(2);
  if (report.empty() || !startDir.starts_with('/')) return {};
  std::string path(startDir);
  if (!path.ends_with('/')) path += '/';
  return path.append(report);
}

std::string ownExecutable() {
  std::string report(1024, '\0');
  uint32_t size = static_cast<uint32_t>(report.size());
  if (_NSGetExecutablePath(report.data(), &size) != 0) {
    report.assign(size, '\0');
    if (_NSGetExecutablePath(report.data(), &size) != 0) return {};
  }
  if (auto end = report.find('\0'); end != std::string::npos) report.resize(end);
  std::string path = executableFromReport(report, kStartDirectory);
  if (path.empty()) return {};
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

}  // namespace base::os
