// The product's platform on macOS: the darwin backend over the process-wide binding.
#include "remote/platform/platform.h"

#include "base/os/process.h"
#include "remote/platform/darwin/backend_darwin.h"

namespace remote {

Platform& systemPlatform() {
  static auto* p = new darwin::DarwinPlatform(darwin::systemBinding(), base::Clock::real(),
                                              base::os::spawnDetached);
  return *p;
}

}  // namespace remote
