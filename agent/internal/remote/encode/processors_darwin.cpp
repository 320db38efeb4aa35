#include "remote/encode/processors.h"

#include <unistd.h>

namespace remote {

// macOS has no affinity masks: every online processor may run the process.
int usableProcessors() {
  return processorCount(0, ::sysconf(_SC_NPROCESSORS_ONLN));
}

}  // namespace remote
