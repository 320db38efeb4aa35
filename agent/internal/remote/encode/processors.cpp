/*
 * Picks a processor count of at least 1, clamping the long before it is narrowed.
 */
#include "remote/encode/processors.h"

#include <climits>

namespace remote {

int processorCount(int affinity, long online) {
  if (affinity > 0) return affinity;
  if (online > 0) return online > INT_MAX ? INT_MAX : static_cast<int>(online);
  return 1;
}

}  // namespace remote
