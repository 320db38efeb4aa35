#include "velkor/host/allocator.h"

namespace velkor {

// The system allocator keeps freed pages of its zones for reuse on its own; there is nothing to
// tune.
void tuneHostAllocator() {}

}  // namespace velkor
