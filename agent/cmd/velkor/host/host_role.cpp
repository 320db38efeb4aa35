#include "velkor/host/host_role.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "base/os/system.h"
#include "base/stop.h"
#include "remote/session/host.h"
#include "velkor/host/handoff.h"
#include "velkor/host/stop_signals.h"

namespace velkor {

int runRemoteHostWith(const HostEntryOptions& options) {
  char* raw = std::getenv(kHandoffVariable);
  std::string value = raw ? raw : "";
  // The token would otherwise stay readable in the process's initial environment (which
  // unsetenv only unlinks), where the system shows it to anyone allowed to inspect the process.
  if (raw) std::memset(raw, 0, value.size());
  // Nothing this process starts later may inherit the session's credentials.
  ::unsetenv(kHandoffVariable);

  auto config = decodeHandoff(value);
  if (!config) return 4;
  config->userAgent = kHostUserAgent;

  base::Clock& clock = options.clock ? *options.clock : base::Clock::real();
  auto parentPid = options.parentPid ? options.parentPid : [] { return ::getppid(); };
  auto exitProcess = options.exitProcess ? options.exitProcess : [](int code) { ::_exit(code); };

  std::stop_source session;
  const pid_t parent = parentPid();
  std::jthread watch([&](std::stop_token watchStop) {
    while (clock.sleepFor(options.checkInterval, watchStop)) {
      if (parentPid() == parent) continue;
      // The support process is gone and this process was adopted: end the session and leave,
      // whatever the session is still doing.
      session.request_stop();
      std::stop_source never;
      clock.sleepFor(options.parentGoneGrace, never.get_token());
      exitProcess(0);
      return;
    }
  });
  int code = options.runHost(session.get_token(), *config);
  watch.request_stop();
  return code;
}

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
