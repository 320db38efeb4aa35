/*
 * renameat2 checks and renames atomically; AT_FDCWD resolves relative paths against the working
 * directory.
 */
#include "base/os/files.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

namespace base::os {

int renameNoReplace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

}  // namespace base::os
