#include "remote/platform/spawn_platform.h"

namespace remote {

// Defined by the system's spawn.h; the value is its own, for compile checks without those headers.
#ifndef POSIX_SPAWN_CLOEXEC_DEFAULT
#define POSIX_SPAWN_CLOEXEC_DEFAULT 0x4000
#endif

// Every descriptor not named by a file action is closed in the child.
int closeOtherDescriptors(posix_spawn_file_actions_t&, short& flags) {
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  return 0;
}

}  // namespace remote
