#include "velkor/host/allocator.h"

#include <malloc.h>

namespace velkor {

void tuneHostAllocator() {
#ifdef M_TRIM_THRESHOLD
  // Without a higher trim threshold glibc keeps returning and refaulting heap pages at transfer
  // speed.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}

}  // namespace velkor
