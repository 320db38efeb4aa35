/*
 * Lists the Mac's active displays and finds one again by its position. activeDisplays asks the
 * system afresh on each call and works out the scale; Monitors turns its result into the general
 * Monitor form, and displayAt leads from a monitor's X and Y back to the display's id, bounds and
 * scale.
 */
#include "remote/platform/darwin/platform_darwin.h"

#include <algorithm>
#include <climits>

#include "remote/platform/display_rules.h"

namespace remote::darwin {

int truncToInt(double v) {
  // Converting a double outside int's range is undefined in C++. The negated test also catches
  // NaN, which fails both comparisons.
  if (!(v > static_cast<double>(INT_MIN) - 1.0 && v < static_cast<double>(INT_MAX) + 1.0)) {
    return 0;
  }
  return static_cast<int>(v);
}

std::vector<macDisplay> activeDisplays(Binding& b) {
  if (!b.ok()) return {};
  const CGSlots& cg = b.cg();
  constexpr uint32_t kMax = 16;
  uint32_t ids[kMax] = {};
  uint32_t count = 0;
  if (cg.CGGetActiveDisplayList(kMax, ids, &count) != 0) return {};
  count = std::min(count, kMax);  // never read past the array, whatever the system claims
  std::vector<macDisplay> out;
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    macDisplay d{ids[i], cg.CGDisplayBounds(ids[i]), 1};
    // Without a mode, or with a zero width, the scale stays 1. A mode 1440 wide with 2880 pixels
    // gives 2.
    if (Ref mode = cg.CGDisplayCopyDisplayMode(ids[i])) {
      if (size_t w = cg.CGDisplayModeGetWidth(mode)) {
        if (size_t pw = cg.CGDisplayModeGetPixelWidth(mode)) {
          d.scale = static_cast<double>(pw) / static_cast<double>(w);
        }
      }
      cg.CGDisplayModeRelease(mode);
    }
    out.push_back(d);
  }
  return out;
}

std::vector<Monitor> Monitors(Binding& b) {
  uint32_t main = b.ok() ? b.cg().CGMainDisplayID() : 0;
  std::vector<Monitor> out;
  for (const macDisplay& d : activeDisplays(b)) {
    Monitor m;
    m.X = truncToInt(d.bounds.Origin.X);
    m.Y = truncToInt(d.bounds.Origin.Y);
    // The size is in pixels while X and Y stay in the system's points; adding 0.5 rounds to the
    // nearest.
    m.W = truncToInt(d.scale * d.bounds.Size.W + 0.5);
    m.H = truncToInt(d.scale * d.bounds.Size.H + 0.5);
    m.Primary = d.id == main;
    m.Name = displayName(d.id);
    // The main display goes to the front; the others keep the system's order.
    if (m.Primary) {
      out.insert(out.begin(), std::move(m));
    } else {
      out.push_back(std::move(m));
    }
  }
  return out;
}

DisplayHit displayAt(Binding& b, int x, int y) {
  for (const macDisplay& d : activeDisplays(b)) {
    // Truncated just as in Monitors, so the X and Y it reported match exactly.
    if (truncToInt(d.bounds.Origin.X) == x && truncToInt(d.bounds.Origin.Y) == y) {
      return {d.id, true, d.bounds, d.scale};
    }
  }
  return {};
}

DisplayModesInfo DisplayModes(Binding& b, const std::string& name) {
  return currentModeOnly(Monitors(b), name);
}

}  // namespace remote::darwin
