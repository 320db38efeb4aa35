/*
 * Names displays and answers mode requests by exact name comparison; the first match wins, no
 * match gives empty values.
 */
#include "remote/platform/display_rules.h"

#include "base/format.h"

namespace remote {

std::string displayName(uint64_t id) {
  return base::format("Bildschirm %d", id);
}

DisplayModesInfo currentModeOnly(const std::vector<Monitor>& monitors, const std::string& name) {
  for (const Monitor& m : monitors) {
    if (m.name == name) return {{{m.w, m.h}}, {m.w, m.h}, 1};
  }
  return {};
}

}  // namespace remote
