// Displays of the Mac as CoreGraphics lists them, and the monitors the viewer sees. Every call
// asks the system afresh; nothing is cached. Any thread (the host process calls them from the
// desk loop's thread).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mac/binding.h"
#include "remote/platform/platform.h"

namespace remote::darwin {

// One active display: the system's id, its bounds in global display points (origin at the main
// display's top-left corner, y downwards) and the native pixels per point of its current mode
// (1 when the mode cannot be read).
struct MacDisplay {
  uint32_t id = 0;
  CgRect bounds;
  double scale = 1;
};

// At most 16 displays in the system's order; empty when the binding failed or the system
// reports an error.
std::vector<MacDisplay> activeDisplays(Binding& b);

// Monitors, the primary display first, then the others in the system's order. Position in
// points (fraction dropped toward zero), size in pixels (scale x points, rounded half up), name
// "Bildschirm <id>".
std::vector<Monitor> monitors(Binding& b);

// The first active display whose origin, fraction dropped toward zero, is (x, y).
struct DisplayHit {
  uint32_t id = 0;
  bool found = false;
  CgRect bounds;
  double scale = 0;
};
DisplayHit displayAt(Binding& b, int x, int y);

// The monitor called `name` offers exactly its current size: one mode, the same original, count
// 1. Unknown name: empty list, zero mode, 0.
DisplayModesInfo displayModes(Binding& b, const std::string& name);

// A double made an int with the fraction dropped toward zero; values outside int's range (and
// NaN), which a sane system never reports, give 0 instead of undefined behaviour.
int truncToInt(double v);

}  // namespace remote::darwin
