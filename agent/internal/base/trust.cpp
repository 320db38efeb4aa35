#include "base/trust.h"

namespace base {

std::string extraTrustBundle(const char* certFileEnv, const char* systemBundle) {
  if (certFileEnv != nullptr && certFileEnv[0] != '\0') return {};
  return systemBundle != nullptr ? systemBundle : "";
}

}  // namespace base
