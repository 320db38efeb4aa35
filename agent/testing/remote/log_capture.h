// Catches the process's log lines for the length of a test.
#pragma once

#include <string>

namespace remote {

// Not thread-safe; one at a time per process.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // Every line written since construction.
  std::string lines() const;

 private:
  int fd_ = -1;
  int old_ = -1;
  std::string path_;
};

}  // namespace remote
