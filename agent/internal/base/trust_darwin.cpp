#include "base/trust.h"

namespace base {

// Present on every macOS, kept up to date with the system's roots.
const char* systemTrustBundle() {
  return "/etc/ssl/cert.pem";
}

}  // namespace base
