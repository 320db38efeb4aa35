#include "base/os/trust.h"

namespace base::os {

// The distribution's OpenSSL reads the system's store through its default verify paths.
const char* systemTrustBundle() {
  return nullptr;
}

// Linux has no trust settings: the distribution's store is the default verify paths.
const TrustSettingsSlots& systemTrustSettings() {
  static const TrustSettingsSlots kNone;
  return kNone;
}

}  // namespace base::os
