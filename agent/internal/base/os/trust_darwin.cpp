#include "base/os/trust.h"

namespace base::os {

// Present on every macOS, kept up to date with the system's roots.
const char* systemTrustBundle() {
  return "/etc/ssl/cert.pem";
}

}  // namespace base::os
