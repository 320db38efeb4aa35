// The host role of the executable: one remote session with the hand-off from the environment.
#include "base/os/system.h"
#include "remote/session/host.h"
#include "velkor/entry.h"
#include "velkor/host/hostentry.h"
#include "velkor/host/stop_signals.h"

namespace velkor {

int runRemoteHost() {
  // Before the first thread, so that no thread is left where a stop signal could end the process
  // at once.
  blockStopSignals();
  base::os::tuneHostAllocator();
  HostEntryOptions options;
  options.runHost = [](std::stop_token st, const remote::HostConfig& config) {
    std::stop_source stop;
    std::stop_callback forward(st, [&stop] { stop.request_stop(); });
    StopSignalWatch signals(stop);
    return remote::runHost(stop.get_token(), config);
  };
  return runRemoteHostWith(options);
}

}  // namespace velkor
