// The product's backend on Linux: X11.
#include "remote/platform.h"
#include "remote/platform_linux.h"

namespace remote {

Platform& systemPlatform() {
  static LinuxPlatform* p = new LinuxPlatform;
  return *p;
}

}  // namespace remote
