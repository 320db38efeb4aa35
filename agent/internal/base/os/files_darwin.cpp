/*
 * RENAME_EXCL makes the kernel check and rename in one atomic step.
 */
#include "base/os/files.h"

#include <stdio.h>

#include <cerrno>

namespace base::os {

int renameNoReplace(const char* from, const char* to) {
  return ::renamex_np(from, to, RENAME_EXCL) == 0 ? 0 : errno;
}

}  // namespace base::os
