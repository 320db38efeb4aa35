// libFuzzer target: a signalling message from the service as the support client decodes it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "velkor/client/service_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velkor::ServiceMsg m;
  (void)m.decode(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
