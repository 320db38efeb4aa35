// libFuzzer target: the device file's bytes (which any program of the user may have written).
// Whatever decodes must survive being written and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "velkor/client/identity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = velkor::decodeDeviceFile(std::string_view(reinterpret_cast<const char*>(data), size));
  auto back = velkor::decodeDeviceFile(velkor::encodeDeviceFile(f));
  if (back.deviceKey != f.deviceKey || back.deviceId != f.deviceId) __builtin_trap();
  return 0;
}
