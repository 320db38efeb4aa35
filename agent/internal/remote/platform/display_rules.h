// Display rules every backend applies the same way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "remote/platform/platform.h"

namespace remote {

// A display's name for the viewer, "Bildschirm <id>", from an id the system keeps for as long as
// it keeps the display (so the viewer's later displayModes request still finds it).
std::string displayName(uint64_t id);

// displayModes for a backend that does not change resolutions: the named monitor's current size
// is its one mode and its stored resolution; nothing for a name not among `monitors`.
DisplayModesInfo currentModeOnly(const std::vector<Monitor>& monitors, const std::string& name);

}  // namespace remote
