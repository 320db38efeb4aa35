#include "base/trust.h"

namespace base {

// The distribution's OpenSSL reads the system's store through its default verify paths.
const char* systemTrustBundle() {
  return nullptr;
}

}  // namespace base
