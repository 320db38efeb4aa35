// The host role of the executable: one remote session with the hand-off from the environment.
#include <malloc.h>

#include "remote/session/host.h"
#include "velkor/entry.h"
#include "velkor/host/hostentry.h"

namespace velkor {

int runRemoteHost() {
#ifdef M_TRIM_THRESHOLD
  // File chunks and frames are allocated on one thread and freed on another; without a higher
  // trim threshold the C library keeps returning and refaulting heap pages at transfer speed.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
  HostEntryOptions options;
  options.runHost = [](std::stop_token st, const remote::HostConfig& config) {
    return remote::RunHost(st, config);
  };
  return runRemoteHostWith(options);
}

}  // namespace velkor
