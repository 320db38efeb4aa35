// Catches the process's log lines for the length of a test.
#pragma once

#include <string>

namespace remote {

// Not thread-safe; one at a time per process.
class logCapture {
 public:
  logCapture();
  ~logCapture();
  logCapture(const logCapture&) = delete;
  logCapture& operator=(const logCapture&) = delete;
  // Every line written since construction.
  std::string lines() const;

 private:
  int fd_ = -1;
  int old_ = -1;
  std::string path_;
};

}  // namespace remote
