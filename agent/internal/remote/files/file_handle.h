// An owned file descriptor for the file manager's transfers. Any thread; one handle is used by one
// thread at a time.
#pragma once

#include <string_view>

#include "base/error.h"

namespace remote {

// An owned file descriptor, closed on destruction. Movable, not copyable.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& o) noexcept : fd_(o.release()) {}
  FileHandle& operator=(FileHandle&& o) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports the result (a close can report a late write error).
  base::Status close(std::string_view path);

 private:
  int fd_ = -1;
};

}  // namespace remote
