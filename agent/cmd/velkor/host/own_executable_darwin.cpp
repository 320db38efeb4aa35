#include "velkor/host/own_executable.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

// libSystem (dyld). It reports the path the program was started with, which may be relative and
// may go through symbolic links. 0 on success; -1 with *bufsize set to the size needed when the
// buffer is too small.
extern "C" int _NSGetExecutablePath(char* buf, uint32_t* bufsize);

namespace velkor {
namespace {

std::string currentDirectory() {
  std::unique_ptr<char, decltype(&::free)> dir(::getcwd(nullptr, 0), &::free);
  return dir ? std::string(dir.get()) : std::string();
}

// A relative report is relative to the working directory at start, which later code may change;
// taken while the executable's objects are initialised, before main.
const std::string kStartDirectory = currentDirectory();

}  // namespace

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

}  // namespace velkor
