// The product's backend on Linux: X11.
#include "remote/platform/linux/platform_linux.h"
#include "remote/platform/platform.h"

namespace remote {

Platform& systemPlatform() {
  static LinuxPlatform* p = new LinuxPlatform;
  return *p;
}

}  // namespace remote
