/*
 * Reads the active displays from CoreGraphics and turns them into the viewer's monitors.
 * activeDisplays does the system calls; monitors and displayAt build on it and displayModes on
 * monitors. Monitor positions and displayAt drop fractions through the same truncToInt, so a
 * position handed out finds its display again while the arrangement stays the same.
 */
#include "remote/platform/darwin/displays_darwin.h"

#include <algorithm>
#include <climits>

#include "remote/platform/display_rules.h"

namespace remote::darwin {

int truncToInt(double v) {
  // Both bounds are exclusive and one beyond int's range, so 2147483647.9 still converts. The
  // condition is negated so that NaN, which fails every comparison, gives 0.
  if (!(v > static_cast<double>(INT_MIN) - 1.0 && v < static_cast<double>(INT_MAX) + 1.0)) {
    return 0;
  }
  return static_cast<int>(v);
}

std::vector<MacDisplay> activeDisplays(Binding& b) {
  if (!b.ok()) return {};
  const CGSlots& cg = b.cg();
  constexpr uint32_t kMax = 16;
  uint32_t ids[kMax] = {};
  uint32_t count = 0;
  if (cg.CGGetActiveDisplayList(kMax, ids, &count) != 0) return {};
  count = std::min(count, kMax);  // never read past the array, whatever the system claims
  std::vector<MacDisplay> out;
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    MacDisplay d{ids[i], cg.CGDisplayBounds(ids[i]), 1};
    // The mode is a copy this code owns, so it is released whether or not its widths were usable.
    // With no mode or a zero width the scale stays 1.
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

std::vector<Monitor> monitors(Binding& b) {
  uint32_t main = b.ok() ? b.cg().CGMainDisplayID() : 0;
  std::vector<Monitor> out;
  for (const MacDisplay& d : activeDisplays(b)) {
    Monitor m;
    m.x = truncToInt(d.bounds.origin.x);
    m.y = truncToInt(d.bounds.origin.y);
    // Adding 0.5 before the cut rounds half up: 1001 points at scale 1.5 are 1501.5, which gives
    // 1502 pixels.
    m.w = truncToInt(d.scale * d.bounds.size.w + 0.5);
    m.h = truncToInt(d.scale * d.bounds.size.h + 0.5);
    m.primary = d.id == main;
    m.name = displayName(d.id);
    if (m.primary) {
      out.insert(out.begin(), std::move(m));
    } else {
      out.push_back(std::move(m));
    }
  }
  return out;
}

DisplayHit displayAt(Binding& b, int x, int y) {
  for (const MacDisplay& d : activeDisplays(b)) {
    // An origin of -1280.5 is found under x = -1280.
    if (truncToInt(d.bounds.origin.x) == x && truncToInt(d.bounds.origin.y) == y) {
      return {d.id, true, d.bounds, d.scale};
    }
  }
  return {};
}

DisplayModesInfo displayModes(Binding& b, const std::string& name) {
  return currentModeOnly(monitors(b), name);
}

}  // namespace remote::darwin
