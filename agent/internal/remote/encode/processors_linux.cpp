#include "remote/encode/processors.h"

#include <sched.h>
#include <unistd.h>

namespace remote {

int usableProcessors() {
  // A container or taskset may allow fewer processors than are online.
  int affinity = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) affinity = CPU_COUNT(&set);
  return processorCount(affinity, ::sysconf(_SC_NPROCESSORS_ONLN));
}

}  // namespace remote
