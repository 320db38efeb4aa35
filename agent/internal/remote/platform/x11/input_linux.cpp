// The viewer's mouse, keys and typed text through XTest. Keys go by position: a PC scan code
// names a key of the keyboard, the X server's layout decides its character, exactly like a
// local keyboard. Typed text goes by character instead, through the layout's keysyms.
#include "remote/platform/x11/input_linux.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/utf8.h"

namespace remote::x11 {
namespace {

constexpr unsigned kEvdevTab = 15;
constexpr unsigned kEvdevEnter = 28;
constexpr unsigned kEvdevOffset = 8;  // X key code = evdev code + 8
// Before a borrowed key code is bound to another keysym while its last press may still be
// unread: a client looks a key up when it reads the press, so a press read after the rebinding
// would type the new keysym.
constexpr auto kRebindRest = std::chrono::milliseconds(30);
constexpr int kWheelUnitsPerLine = 40;
constexpr size_t kMaxBorrowed = 16;

struct ExtKey {
  uint16_t scan;
  uint16_t evdev;
};

// E0-prefixed keys and their input event codes.
constexpr ExtKey kExtKeys[] = {
    {0x1c, 96},   // keypad Enter
    {0x1d, 97},   // right Ctrl
    {0x35, 98},   // keypad slash
    {0x37, 99},   // Print Screen
    {0x38, 100},  // right Alt (AltGr)
    {0x46, 119},  // Pause (Ctrl+Break)
    {0x47, 102},  // Home
    {0x48, 103},  // up
    {0x49, 104},  // Page Up
    {0x4b, 105},  // left
    {0x4d, 106},  // right
    {0x4f, 107},  // End
    {0x50, 108},  // down
    {0x51, 109},  // Page Down
    {0x52, 110},  // Insert
    {0x53, 111},  // Delete
    {0x5b, 125},  // left Windows key
    {0x5c, 126},  // right Windows key
    {0x5d, 127},  // menu key
};

// Mouse button of the message (0 left, 1 right, 2 middle) -> X button.
unsigned xButton(uint8_t b) {
  switch (b % 3) {
    case 0:
      return 1;
    case 1:
      return 3;
    default:
      return 2;
  }
}

// The keysym X uses for a character: Latin-1 keysyms equal their code point, everything else
// has the Unicode keysym range. 0 for control characters, which type nothing.
unsigned long keysymFor(char32_t cp) {
  if ((cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff)) return cp;
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || cp > 0x10ffff) return 0;
  return 0x01000000ul | cp;
}

// Held modifier keys that would change typed characters (Shift, Ctrl, Alt, Super, AltGr). Caps
// Lock and Num Lock are left alone: pressing them again would toggle them.
std::vector<unsigned> typingModifiers(Display* d, const std::bitset<256>& held) {
  std::vector<unsigned> out;
  std::unique_ptr<XModifierKeymap, decltype(&XFreeModifiermap)> mods(XGetModifierMapping(d),
                                                                     XFreeModifiermap);
  if (!mods) return out;
  const int slots[] = {ShiftMapIndex, ControlMapIndex, Mod1MapIndex,
                       Mod3MapIndex,  Mod4MapIndex,    Mod5MapIndex};
  for (int slot : slots) {
    for (int k = 0; k < mods->max_keypermod; ++k) {
      unsigned kc = mods->modifiermap[slot * mods->max_keypermod + k];
      if (kc && kc < 256 && held[kc] && std::find(out.begin(), out.end(), kc) == out.end()) {
        out.push_back(kc);
      }
    }
  }
  return out;
}

}  // namespace

uint16_t evdevCode(uint16_t scan, bool extended) {
  if (extended) {
    for (const ExtKey& k : kExtKeys) {
      if (k.scan == scan) return k.evdev;
    }
    return 0;
  }
  if (scan >= 1 && scan <= 83) return scan;  // Escape .. keypad period: the same numbers
  switch (scan) {
    case 0x54:
      return 99;  // Alt+Print Screen (SysRq)
    case 0x56:
      return 86;  // ISO key between left Shift and Z
    case 0x57:
      return 87;  // F11
    case 0x58:
      return 88;  // F12
    case 0x59:
      return 117;  // keypad equals
    case 0x70:
      return 93;  // Katakana/Hiragana
    case 0x73:
      return 89;  // Ro
    case 0x79:
      return 92;  // Henkan
    case 0x7b:
      return 94;  // Muhenkan
    case 0x7d:
      return 124;  // Yen
    default:
      return 0;
  }
}

X11Input::X11Input(std::shared_ptr<x11::Connection> conn, base::Clock& clock)
    : conn_(std::move(conn)), clock_(clock) {}

X11Input::~X11Input() {
  releaseInput();
}

bool X11Input::usable() const {
  return conn_ && conn_->extensions().xtest;
}

void X11Input::keyCode(unsigned code, bool pressed) {
  if (code < kEvdevOffset || code > 255) return;
  XTestFakeKeyEvent(conn_->get(), code, pressed, CurrentTime);
  heldKeys_[code] = pressed;
}

void X11Input::button(unsigned b, bool pressed) {
  XTestFakeButtonEvent(conn_->get(), b, pressed, CurrentTime);
  if (b < heldButtons_.size()) heldButtons_[b] = pressed;
}

void X11Input::flushPendingCtrl() {
  if (auto k = altGr_.pointer()) keyCode(evdevCode(k->scan, k->extended) + kEvdevOffset, true);
}

void X11Input::injectMouse(const CaptureGeometry& geo, const MouseEvent& ev) {
  if (!usable()) return;
  Display* d = conn_->get();
  double scale = geo.scale > 0 ? geo.scale : 1;
  // The viewer's numbers are any 32-bit values, and X carries 16-bit ones: a point beyond them
  // goes to the edge instead of overflowing the conversion (the server keeps it on the screen).
  auto toX = [](double v) {
    return static_cast<int>(std::clamp(std::floor(v), -32768.0, 32767.0));
  };
  int px = toX(ev.x / scale + geo.originX);
  int py = toX(ev.y / scale + geo.originY);
  switch (ev.action) {
    case 0:
      XTestFakeMotionEvent(d, conn_->screen(), px, py, CurrentTime);
      break;
    case 1:
    case 2:
      // A Ctrl held back for AltGr belongs to this click (Ctrl+click).
      if (ev.action == 1) flushPendingCtrl();
      // X presses at the pointer, so the pointer goes to the click's place first.
      XTestFakeMotionEvent(d, conn_->screen(), px, py, CurrentTime);
      button(xButton(ev.button), ev.action == 1);
      break;
    case 3:
    case 4: {
      flushPendingCtrl();
      int lines = ev.wheel / kWheelUnitsPerLine;
      if (lines == 0 && ev.wheel != 0) lines = ev.wheel > 0 ? 1 : -1;
      // Positive deltas scroll up, and to the right on the horizontal wheel, as on the Mac.
      unsigned b = ev.action == 3 ? (lines > 0 ? 4 : 5) : (lines > 0 ? 7 : 6);
      for (int n = std::abs(lines); n > 0; --n) {
        XTestFakeButtonEvent(d, b, True, CurrentTime);
        XTestFakeButtonEvent(d, b, False, CurrentTime);
      }
      break;
    }
    default:
      return;
  }
  // A round trip: the events have taken effect when the call returns.
  XSync(d, False);
}

void X11Input::key(const KeyEvent& ev) {
  if (!usable() || ev.scan == 0) return;
  for (const KeyEvent& k : altGr_.key(ev)) {
    uint16_t code = evdevCode(k.scan, k.extended);
    if (code != 0) keyCode(code + kEvdevOffset, k.pressed);
  }
  XSync(conn_->get(), False);
}

void X11Input::typeText(std::string_view utf8) {
  if (!usable() || utf8.empty()) return;
  textStart_ = uses_;
  Display* d = conn_->get();
  int minCode = 0, maxCode = 0;
  XDisplayKeycodes(d, &minCode, &maxCode);
  Keymap map;
  map.minCode = minCode;
  x11::XPtr<KeySym> raw(XGetKeyboardMapping(d, minCode, maxCode - minCode + 1, &map.perCode));
  if (!raw || map.perCode < 1) return;
  map.syms.assign(raw.get(), raw.get() + (maxCode - minCode + 1) * map.perCode);
  Window rootRet = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned state = 0;
  XQueryPointer(d, conn_->root(), &rootRet, &child, &rx, &ry, &wx, &wy, &state);
  map.capsLock = state & LockMask;

  // Typed characters carry no modifiers: the viewer's held ones are lifted meanwhile.
  std::vector<unsigned> lifted = typingModifiers(d, heldKeys_);
  for (unsigned kc : lifted) XTestFakeKeyEvent(d, kc, False, CurrentTime);

  for (size_t i = 0; i < utf8.size();) {
    char32_t cp = base::utf8::next(utf8, i);
    if (cp == '\r') continue;  // CR LF gives one Return
    if (cp == '\t' || cp == '\n') {
      unsigned kc = (cp == '\t' ? kEvdevTab : kEvdevEnter) + kEvdevOffset;
      XTestFakeKeyEvent(d, kc, True, CurrentTime);
      XTestFakeKeyEvent(d, kc, False, CurrentTime);
      XSync(d, False);
      continue;
    }
    unsigned long ks = keysymFor(cp);
    if (ks == 0) continue;
    typeKeysym(ks, map);
    XSync(d, False);
  }

  for (unsigned kc : lifted) XTestFakeKeyEvent(d, kc, True, CurrentTime);
  XSync(d, False);
}

void X11Input::typeKeysym(unsigned long ks, const Keymap& map) {
  Display* d = conn_->get();
  const int per = map.perCode;
  unsigned code = 0;
  bool shift = false;
  for (auto& [kc, b] : borrowed_) {
    if (b.keysym == ks) {
      b.lastUse = ++uses_;
      code = kc;
    }
  }
  for (size_t k = 0; code == 0 && (k + 1) * per <= map.syms.size(); ++k) {
    unsigned kc = static_cast<unsigned>(map.minCode + k);
    if (borrowed_.count(kc)) continue;
    if (map.syms[k * per] == ks) {
      code = kc;
    } else if (per > 1 && map.syms[k * per + 1] == ks) {
      code = kc;
      shift = true;
    }
  }
  if (code != 0 && map.capsLock) {
    // Caps Lock swaps the case of letters: the other level gives the wanted one.
    KeySym lower = NoSymbol, upper = NoSymbol;
    XConvertCase(ks, &lower, &upper);
    if (lower != upper) shift = !shift;
  }
  unsigned shiftCode = shift ? XKeysymToKeycode(d, XK_Shift_L) : 0;
  if (code == 0 || (shift && shiftCode == 0)) {
    code = borrowKeyCode(ks, map);
    shift = false;
  }
  if (code == 0) return;
  if (shift) XTestFakeKeyEvent(d, shiftCode, True, CurrentTime);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  if (shift) XTestFakeKeyEvent(d, shiftCode, False, CurrentTime);
}

unsigned X11Input::borrowKeyCode(unsigned long ks, const Keymap& map) {
  const int per = map.perCode;
  unsigned code = 0;
  if (borrowed_.size() < kMaxBorrowed) {
    // A key code without any keysym is on no key of the keyboard; take the highest free one.
    for (size_t k = map.syms.size() / per; k-- > 0 && code == 0;) {
      unsigned kc = static_cast<unsigned>(map.minCode + k);
      if (borrowed_.count(kc) || heldKeys_[kc]) continue;
      bool empty = std::all_of(map.syms.begin() + k * per, map.syms.begin() + (k + 1) * per,
                               [](unsigned long s) { return s == NoSymbol; });
      if (empty) code = kc;
    }
  }
  if (code == 0 && !borrowed_.empty()) {
    // The least recently typed binding has long been delivered; reuse its key code.
    auto lru = std::min_element(borrowed_.begin(), borrowed_.end(), [](auto& a, auto& b) {
      return a.second.lastUse < b.second.lastUse;
    });
    code = lru->first;
    // Only a text with more distinct borrowed characters than there are codes gets here within
    // one call; the desk loop's slices are shorter, and their rests keep older presses apart.
    if (lru->second.lastUse > textStart_) (void)clock_.sleepFor(kRebindRest, {});
  }
  if (code == 0) return 0;
  // The binding stays until the session ends: a client may look the key up only after later
  // mapping changes reached it, and must then still find this character.
  KeySym syms[2] = {ks, ks};
  XChangeKeyboardMapping(conn_->get(), static_cast<int>(code), 2, syms, 1);
  XSync(conn_->get(), False);
  borrowed_[code] = {ks, ++uses_};
  return code;
}

void X11Input::restoreBorrowed() {
  for (auto& [kc, b] : borrowed_) {
    KeySym none[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(conn_->get(), static_cast<int>(kc), 2, none, 1);
  }
  borrowed_.clear();
}

void X11Input::releaseInput() {
  if (!usable()) return;
  altGr_.reset();
  for (unsigned b = 0; b < heldButtons_.size(); ++b) {
    if (heldButtons_[b]) button(b, false);
  }
  for (unsigned kc = 0; kc < heldKeys_.size(); ++kc) {
    if (heldKeys_[kc]) keyCode(kc, false);
  }
  restoreBorrowed();
  XSync(conn_->get(), False);
}

}  // namespace remote::x11
