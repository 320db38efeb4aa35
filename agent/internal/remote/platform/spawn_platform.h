// The per-platform part of spawnChild (spawn_linux.cpp, spawn_darwin.cpp).
#pragma once

#include <spawn.h>

namespace remote {

// Arranges that the child keeps no descriptor above 2. Called after the standard descriptors'
// file actions are added; may add to `flags` (the attributes' flags, set by the caller) or to
// `actions`. Returns 0 or an errno.
int closeOtherDescriptors(posix_spawn_file_actions_t& actions, short& flags);

}  // namespace remote
