#include "base/os/trust.h"

namespace base::os {

// The distribution's OpenSSL reads the system's store through its default verify paths.
const char* systemTrustBundle() {
  return nullptr;
}

}  // namespace base::os
