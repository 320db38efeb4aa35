// The process-wide logger. Every log line of the process goes through it; it adds the role's
// prefix, the local date and time and the line end, and writes each line whole with one write
// call per destination (standard error, then the log file in append mode), so lines of several
// threads and of the two processes sharing the file never tear. Safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "format.h"

namespace base {

inline constexpr long long kLogSizeLimit = 2097152;

// Configures the logger once per process: log file under `home`/Library/Logs/Quorvane (home from
// $HOME; empty home gives a path relative to the working directory), truncated when larger than
// kLogSizeLimit, opened for appending. Never fails: when the file cannot be opened, lines go to
// standard error alone.
void setupLog(std::string_view prefix);

// The log file's path for a given home directory.
std::string logFilePath(std::string_view home);

// Writes one line: prefix, "YYYY/MM/DD HH:MM:SS ", message, and a line feed (a line feed that
// ends the message is that line feed). Control characters in the message (C0 codes and DEL) are
// written escaped ("\n", "\r", "\t", "\x1b"), so that text from a peer can never start a line of
// its own.
void logLine(std::string_view message);

template <class... Args>
void logf(std::string_view fmt, const Args&... args) {
  logLine(format(fmt, args...));
}

// Formats a line as logLine would write it (for tests and for the test hook below).
std::string formatLogLine(std::string_view prefix, std::string_view message);

// Test support: additionally (or instead of standard error) direct lines to `fd`; -1 restores.
// Returns the previous setting.
int setLogStderrFd(int fd);

}  // namespace base
