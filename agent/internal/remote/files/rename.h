// Renaming without replacing: the per-platform system call (rename_linux.cpp, rename_darwin.cpp).
#pragma once

namespace remote {

// Renames `from` to `to` in one step unless something exists under `to`. 0, or the errno: EEXIST
// when `to` exists; EINVAL or ENOTSUP when the file system cannot rename this way.
int renameNoReplace(const char* from, const char* to);

}  // namespace remote
