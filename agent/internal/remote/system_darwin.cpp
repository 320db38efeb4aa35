// The product's platform on macOS: the darwin backend over the process-wide binding.
#include "remote/platform.h"

#include "remote/backend_darwin.h"
#include "remote/spawn.h"

namespace remote {

Platform& systemPlatform() {
  static auto* p =
      new darwin::DarwinPlatform(darwin::systemBinding(), base::Clock::real(), spawnDetached);
  return *p;
}

}  // namespace remote
