// The product's backend on Linux: X11.
#include "remote/platform/platform.h"
#include "remote/platform/x11/backend_linux.h"

namespace remote {

Platform& systemPlatform() {
  static x11::LinuxPlatform* p = new x11::LinuxPlatform;
  return *p;
}

}  // namespace remote
