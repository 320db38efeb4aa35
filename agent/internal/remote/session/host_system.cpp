// runHost on the backend of this system; kept apart so that the portable session library does
// not depend on a backend.
#include "remote/session/host.h"

#include "remote/platform/platform.h"

namespace remote {

int runHost(std::stop_token st, const HostConfig& config) {
  HostOptions options;
  options.platform = &systemPlatform();
  return runHost(st, config, options);
}

}  // namespace remote
