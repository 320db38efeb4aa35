#include "remote/platform/display_rules.h"

#include "base/format.h"

namespace remote {

std::string displayName(uint64_t id) {
  return base::format("Bildschirm %d", id);
}

DisplayModesInfo currentModeOnly(const std::vector<Monitor>& monitors, const std::string& name) {
  for (const Monitor& m : monitors) {
    if (m.Name == name) return {{{m.W, m.H}}, {m.W, m.H}, 1};
  }
  return {};
}

}  // namespace remote
