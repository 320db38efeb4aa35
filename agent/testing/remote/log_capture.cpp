/*
 * Sends log output to a temporary file while the object lives; the destructor restores the
 * previous descriptor before closing its own, so logging does not continue into a closed one.
 */
#include "testing/remote/log_capture.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/log.h"

namespace remote {

LogCapture::LogCapture() {
  char path[] = "/tmp/host-test-log-XXXXXX";
  fd_ = mkstemp(path);
  path_ = path;
  old_ = base::setLogStderrFd(fd_);
}

LogCapture::~LogCapture() {
  base::setLogStderrFd(old_);
  if (fd_ >= 0) close(fd_);
  unlink(path_.c_str());
}

std::string LogCapture::lines() const {
  std::ifstream f(path_);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace remote
