#include "remote/platform/spawn_platform.h"

namespace remote {

// glibc runs this as close_range in the child, after the standard descriptors' dup2.
int closeOtherDescriptors(posix_spawn_file_actions_t& actions, short&) {
  return ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
}

}  // namespace remote
