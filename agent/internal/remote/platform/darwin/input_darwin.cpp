/*
 * Turns the viewer's mouse, key and text messages into CoreGraphics events. Events leave through
 * post(), which stamps them with state_.modFlags, so the flags must be right before it is called.
 * Keys pass the AltGr filter and the scan code table before keyEvent() records them as held; typed
 * text takes the layout's keystrokes or a Unicode string and leaves the held modifiers as they
 * were. releaseInput() uses the recorded buttons and keys to let go of what is still down.
 */
#include "remote/platform/darwin/input_darwin.h"

#include <cmath>
#include <vector>

#include "base/utf8.h"
#include "remote/platform/darwin/keys_darwin.h"

namespace remote::darwin {
namespace {

constexpr uint16_t kTabKey = 48;
constexpr uint16_t kReturnKey = 36;
// Carries characters the layout lacks, as a Unicode string. F20: every layout gives the function
// keys the function-key code 0x10 and no character, and no Mac keyboard has an F20 key, so an
// application that reads the key code instead of the string finds no letter of its own. Key
// code 0 would type "a" there.
constexpr uint16_t kTextCarrierKey = 0x5A;
constexpr uint32_t kHidTap = 0;
constexpr uint32_t kScrollUnitLine = 1;

}  // namespace

// Takes ownership of `event`. Accepting null lets callers pass the result of a create call
// straight in; a failed creation then just drops that event.
void Injector::post(Ref event) {
  if (!event) return;
  const CGSlots& cg = binding_.cg();
  cg.CGEventSetFlags(event, state_.modFlags);
  cg.CGEventPost(kHidTap, event);
  cg.CFRelease(event);
}

// Pixels are divided by the scale before the origin, which is in points, is added: x 201 at scale
// 2 and origin -1280 gives -1179.5.
void Injector::injectMouse(const CaptureGeometry& g, uint8_t action, uint8_t button, int32_t x,
                           int32_t y, int16_t wheel) {
  if (!binding_.ok()) return;
  const CGSlots& cg = binding_.cg();
  const CgPoint at{static_cast<double>(x) / g.scale + g.originX,
                   static_cast<double>(y) / g.scale + g.originY};
  // Keeps the index inside the three-element arrays; button 4 acts as 1, the right one.
  const int b = button % 3;
  // A Ctrl held back for AltGr belongs to this click or wheel turn (Ctrl+click).
  if (action == 1 || action == 3 || action == 4) {
    // Must run before the mouse event is posted, so that the event already carries the flag of
    // this key.
    if (auto k = state_.altGr.pointer()) {
      if (auto key = macKeyFor(k->scan, k->extended)) keyEvent(*key, true);
    }
  }
  switch (action) {
    case 0: {
      uint32_t type = kMouseMoved;
      uint32_t number = 0;
      // The lowest held button wins: with left and right both down, a move is a left drag.
      for (int k = 0; k < 3; ++k) {
        if (state_.btnDown[k]) {
          type = kDraggedTypes[k];
          number = k;
          break;
        }
      }
      post(cg.CGEventCreateMouseEvent(nullptr, type, at, number));
      break;
    }
    case 1: {
      const auto now = clock_.now();
      // Both limits are strict and measured from the previous press, not the first of the series:
      // 499 ms later counts on, 500 ms or 5 points starts again at 1.
      if (b == state_.lastBtn && state_.lastClickTime &&
          now - *state_.lastClickTime < kDoubleClickTime &&
          std::fabs(at.x - state_.lastX) < kDoubleClickDistance &&
          std::fabs(at.y - state_.lastY) < kDoubleClickDistance) {
        ++state_.clickCount;
      } else {
        state_.clickCount = 1;
      }
      state_.lastBtn = b;
      state_.lastClickTime = now;
      state_.lastX = at.x;
      state_.lastY = at.y;
      state_.btnDown[b] = true;
      Ref ev = cg.CGEventCreateMouseEvent(nullptr, kDownTypes[b], at, b);
      if (ev) cg.CGEventSetIntegerValueField(ev, kClickStateField, state_.clickCount);
      post(ev);
      break;
    }
    case 2: {
      state_.btnDown[b] = false;
      Ref ev = cg.CGEventCreateMouseEvent(nullptr, kUpTypes[b], at, b);
      if (ev) {
        // A release repeats the count of its press; with no press before it the count is still 0
        // and 1 is sent.
        cg.CGEventSetIntegerValueField(ev, kClickStateField,
                                       state_.clickCount < 1 ? 1 : state_.clickCount);
      }
      post(ev);
      break;
    }
    case 3:
    case 4: {
      // Division drops the remainder, so 120 gives 3 lines and 39 would give 0; a small turn is
      // raised to one line in its direction.
      int32_t lines = wheel / kWheelStep;
      if (lines == 0 && wheel != 0) lines = wheel > 0 ? 1 : -1;
      if (action == 3) {
        post(cg.CGEventCreateScrollWheelEvent2(nullptr, kScrollUnitLine, 1, lines, 0, 0));
      } else {
        // The horizontal count goes on the second axis with its sign turned: 120 gives -3.
        post(cg.CGEventCreateScrollWheelEvent2(nullptr, kScrollUnitLine, 2, 0, -lines, 0));
      }
      break;
    }
    default:
      break;
  }
}

// Flags change before the event is posted, so a modifier's press carries its own flag and its
// release no longer does.
void Injector::keyEvent(uint16_t macKey, bool pressed) {
  if (auto mask = modMaskFor(macKey)) {
    if (pressed) {
      state_.modFlags |= *mask;
    } else {
      state_.modFlags &= ~*mask;
    }
  }
  if (pressed) {
    state_.heldKeys.insert(macKey);
  } else {
    state_.heldKeys.erase(macKey);
  }
  post(binding_.cg().CGEventCreateKeyboardEvent(nullptr, macKey, pressed));
}

void Injector::key(bool pressed, uint16_t scan, bool extended, uint16_t extra) {
  if (!binding_.ok() || scan == 0) return;
  // One message can yield no event or several, since the filter may hold a Ctrl back; codes
  // without a Mac key are dropped.
  for (const KeyEvent& k : state_.altGr.key(KeyEvent{pressed, scan, extended, extra})) {
    if (auto key = macKeyFor(k.scan, k.extended)) keyEvent(*key, k.pressed);
  }
}

void Injector::typeUnit(const uint16_t* units, unsigned long n) {
  const CGSlots& cg = binding_.cg();
  for (bool down : {true, false}) {
    Ref ev = cg.CGEventCreateKeyboardEvent(nullptr, kTextCarrierKey, down);
    if (ev) {
      cg.CGEventKeyboardSetUnicodeString(ev, n, units);
      post(ev);
    }
  }
}

// Does not go through keyEvent(), so heldKeys stays as it is. It leaves modFlags at 0 and relies
// on typeText() to restore the held ones.
void Injector::typeStroke(const KeyStroke& stroke) {
  const CGSlots& cg = binding_.cg();
  state_.modFlags = stroke.flags;
  post(cg.CGEventCreateKeyboardEvent(nullptr, stroke.key, true));
  post(cg.CGEventCreateKeyboardEvent(nullptr, stroke.key, false));
  state_.modFlags = 0;
}

// The pointer is into map_ and holds until the next rebuild.
const LayoutMap* Injector::currentMap() {
  auto layout = layouts_.read();
  if (!layout) return nullptr;
  if (!map_ || map_->layout() != *layout)
    map_ = LayoutMap::build(binding_.cg(), std::move(*layout));
  return &*map_;
}

void Injector::typeText(std::string_view utf8) {
  if (!binding_.ok() || utf8.empty()) return;
  const LayoutMap* map = currentMap();
  // Typed characters carry no modifier flags; the held ones are restored on every way out.
  struct Restore {
    uint64_t& flags;
    uint64_t saved;
    ~Restore() { flags = saved; }
  } restore{state_.modFlags, state_.modFlags};
  state_.modFlags = 0;
  for (size_t i = 0; i < utf8.size();) {
    const char32_t cp = base::utf8::next(utf8, i);
    if (cp == U'\t' || cp == U'\n') {
      // Tab and Return are real keys, not characters; keyEvent leaves modFlags at 0 here.
      const uint16_t key = cp == U'\t' ? kTabKey : kReturnKey;
      keyEvent(key, true);
      keyEvent(key, false);
      continue;
    }
    if (cp == U'\r') continue;  // CR LF gives one Return
    if (const std::vector<KeyStroke>* strokes = map ? map->find(cp) : nullptr) {
      for (const KeyStroke& s : *strokes) typeStroke(s);
      continue;
    }
    uint16_t units[2];
    unsigned long n = 1;
    if (cp > 0xFFFF) {
      // Splits the code point into a surrogate pair: U+1F600 leaves 0xF600, which gives 0xD83D and
      // 0xDE00.
      const char32_t v = cp - 0x10000;
      units[0] = static_cast<uint16_t>(0xD800 + (v >> 10));
      units[1] = static_cast<uint16_t>(0xDC00 + (v & 0x3FF));
      n = 2;
    } else {
      units[0] = static_cast<uint16_t>(cp);
    }
    typeUnit(units, n);
  }
}

// Buttons go up first, at the pointer's present place or, if that can't be read, at the last
// press, and still carry the held modifiers.
void Injector::releaseInput() {
  if (!binding_.ok()) return;
  const CGSlots& cg = binding_.cg();
  CgPoint at{state_.lastX, state_.lastY};
  if (Ref ev = cg.CGEventCreate(nullptr)) {
    at = cg.CGEventGetLocation(ev);
    cg.CFRelease(ev);
  }
  for (int b = 0; b < 3; ++b) {
    if (!state_.btnDown[b]) continue;
    state_.btnDown[b] = false;
    post(cg.CGEventCreateMouseEvent(nullptr, kUpTypes[b], at, b));
  }
  state_.altGr.reset();
  // A copy, because keyEvent() erases from heldKeys and would invalidate the iterator of a loop
  // over the set.
  const std::vector<uint16_t> held(state_.heldKeys.begin(), state_.heldKeys.end());
  for (uint16_t key : held) keyEvent(key, false);
}

}  // namespace remote::darwin
