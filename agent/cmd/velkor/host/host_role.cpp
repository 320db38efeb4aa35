// The host role of the executable: one remote session with the hand-off from the environment.
#include "remote/session/host.h"
#include "velkor/entry.h"
#include "velkor/host/allocator.h"
#include "velkor/host/hostentry.h"

namespace velkor {

int runRemoteHost() {
  tuneHostAllocator();
  HostEntryOptions options;
  options.runHost = [](std::stop_token st, const remote::HostConfig& config) {
    return remote::runHost(st, config);
  };
  return runRemoteHostWith(options);
}

}  // namespace velkor
