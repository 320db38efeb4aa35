#include "remote/files/file_handle.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace remote {

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status FileHandle::close(std::string_view path) {
  int fd = release();
  if (fd < 0) return {};
  // Linux and macOS release the descriptor even when close reports an error, so no retry.
  if (::close(fd) != 0 && errno != EINTR) {
    return base::Error::sys(errno, "close " + std::string(path));
  }
  return {};
}

}  // namespace remote
