#include "base/os/trust.h"

namespace base::os {

// Present on every macOS, kept up to date with the system's roots.
const char* systemTrustBundle() {
  return "/etc/ssl/cert.pem";
}

const TrustSettingsSlots& systemTrustSettings() {
  static const TrustSettingsSlots kSlots =
      bindTrustSettings("/System/Library/Frameworks/Security.framework/Security",
                        "/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation");
  return kSlots;
}

}  // namespace base::os
