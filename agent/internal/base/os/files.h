// File operations whose system call differs between the platforms.
#pragma once

namespace base::os {

// Renames `from` to `to` in one step unless something exists under `to`. 0, or the errno: EEXIST
// when `to` exists; EINVAL or ENOTSUP when the file system cannot rename this way.
int renameNoReplace(const char* from, const char* to);

}  // namespace base::os
