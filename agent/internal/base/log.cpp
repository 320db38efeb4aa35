#include "log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>

namespace base {
namespace {

struct LogState {
  std::mutex mu;
  std::string prefix;
  int fileFd = -1;
  int errFd = STDERR_FILENO;
};

LogState& state() {
  static LogState* s = new LogState;  // never destroyed: threads may log during exit
  return *s;
}

void writeAll(int fd, const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Texts from peers (service messages, file names from the viewer) end up in log lines; a line
// feed or carriage return among them would let a peer forge lines of its own, and other control
// codes can rewrite what a terminal shows. They are written as C escapes instead.
void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) {
      out += c;
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\x";
        out += kHex[u >> 4];
        out += kHex[u & 0xf];
    }
  }
}

}  // namespace

std::string logFilePath(std::string_view home) {
  std::filesystem::path dir =
      std::filesystem::path(std::string(home)) / "Library" / "Logs" / "Quorvane";
  return (dir / "handreach.log").string();
}

void setupLog(std::string_view prefix) {
  const char* home = std::getenv("HOME");
  std::string path = logFilePath(home ? home : "");
  std::filesystem::path dir = std::filesystem::path(path).parent_path();

  // mkdir -p with 0700 for every directory we create.
  std::string partial;
  for (const auto& part : dir) {
    partial = partial.empty() ? part.string() : (std::filesystem::path(partial) / part).string();
    if (partial == "/") continue;
    ::mkdir(partial.c_str(), 0700);
  }

  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kLogSizeLimit) {
    while (::truncate(path.c_str(), 0) != 0 && errno == EINTR) {
    }
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);

  LogState& s = state();
  std::lock_guard lock(s.mu);
  if (s.fileFd >= 0) ::close(s.fileFd);
  s.fileFd = fd;
  s.prefix = std::string(prefix);
}

std::string formatLogLine(std::string_view prefix, std::string_view message) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string line;
  line.reserve(prefix.size() + 20 + message.size() + 1);
  line.append(prefix).append(stamp);
  appendEscaped(line, message);
  line += '\n';
  return line;
}

void logLine(std::string_view message) {
  LogState& s = state();
  std::lock_guard lock(s.mu);
  std::string line = formatLogLine(s.prefix, message);
  if (s.errFd >= 0) writeAll(s.errFd, line);
  if (s.fileFd >= 0) writeAll(s.fileFd, line);
}

int setLogStderrFd(int fd) {
  LogState& s = state();
  std::lock_guard lock(s.mu);
  int old = s.errFd;
  s.errFd = fd < 0 ? STDERR_FILENO : fd;
  return old;
}

}  // namespace base
