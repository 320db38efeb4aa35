// Input injection on the Mac: the viewer's mouse, keys and typed text become CoreGraphics events
// (null event source, stamped with the held modifier flags, posted at the HID event tap).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>

#include "base/clock.h"
#include "mac/binding.h"
#include "remote/platform/altgr_filter.h"
#include "remote/platform/darwin/layout_darwin.h"
#include "remote/platform/platform.h"

namespace remote::darwin {

inline constexpr auto kDoubleClickTime = std::chrono::milliseconds(500);
inline constexpr double kDoubleClickDistance = 5.0;  // points, in x and in y separately
inline constexpr int kWheelStep = 40;                // delta units per line

// CoreGraphics mouse event types by button (left, right, other).
inline constexpr uint32_t kMouseMoved = 5;
inline constexpr uint32_t kDraggedTypes[3] = {6, 7, 27};
inline constexpr uint32_t kDownTypes[3] = {1, 3, 25};
inline constexpr uint32_t kUpTypes[3] = {2, 4, 26};
inline constexpr uint32_t kClickStateField = 1;

// What the injector remembers between events. A host process serves one session, so this is
// effectively that session's input state.
struct InputState {
  uint64_t modFlags = 0;  // OR of the modMasks of the modifier keys held
  bool btnDown[3] = {false, false, false};
  int lastBtn = -1;
  std::optional<base::Clock::time_point> lastClickTime;
  double lastX = 0, lastY = 0;  // global points of the last press
  int clickCount = 0;
  AltGrFilter altGr;
  std::set<uint16_t> heldKeys;  // Mac key codes posted down and not yet up
};

// One per process (the platform backend owns it). Desk loop thread only: the input state is kept
// without a lock because no other thread ever calls it. The binding and the clock must outlive it.
// Every operation does nothing when the binding failed, and reports nothing.
class Injector {
 public:
  Injector(Binding& b, base::Clock& clock) : binding_(b), clock_(clock), layouts_(b, clock) {}

  // One mouse message; x, y in pixels of the picture of the capturer with `geometry`. Actions:
  // 0 move, 1 press, 2 release, 3 vertical wheel, 4 horizontal wheel; others do nothing.
  void injectMouse(const CaptureGeometry& geometry, uint8_t action, uint8_t button, int32_t x,
                   int32_t y, int16_t wheel);
  // One key message (PC scan code), through the AltGr filter.
  void key(bool pressed, uint16_t scan, bool extended, uint16_t extra);
  // Types UTF-8 text at once (the caller paces it). A character of the current keyboard layout
  // goes as its keys with the modifier flags they need, a dead key first where the layout has
  // one; any other as a key event carrying it as a Unicode string. The layout is looked up once
  // per call and its map rebuilt when it changed. The viewer's held modifiers are left out.
  void typeText(std::string_view utf8);
  // Releases every button and key still held down (the session ended with them held).
  void releaseInput();

  // Posts one keyboard event and keeps modFlags up to date. The caller has checked the binding.
  void keyEvent(uint16_t macKey, bool pressed);
  // Stamps `event` with modFlags, posts it at the HID tap and releases it; null does nothing.
  void post(Ref event);

  const InputState& state() const { return state_; }

 private:
  void typeUnit(const uint16_t* units, unsigned long n);
  void typeStroke(const KeyStroke& stroke);
  // The map of the current layout, rebuilt when the layout changed; null when it is unknown.
  const LayoutMap* currentMap();

  Binding& binding_;
  base::Clock& clock_;
  InputState state_;
  LayoutReader layouts_;
  std::optional<LayoutMap> map_;
};

}  // namespace remote::darwin
