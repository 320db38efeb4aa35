// The viewer's mouse and keys injected into the X server.
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "remote/platform/altgr_filter.h"
#include "remote/platform/platform.h"
#include "remote/platform/x11/binding_linux.h"

namespace remote::x11 {

// The Linux input event code of a PC set-1 scan code: ordinary keys keep their
// code, E0 keys have codes of their own. 0 for keys without one. The X key code is this + 8.
uint16_t evdevCode(uint16_t scan, bool extended);

// Injects the viewer's input through XTest. Keeps the held keys and buttons so
// that they can be released when the session ends. Desk loop thread only.
class X11Input {
 public:
  // `conn` may be null or lack XTest: every call then does nothing. `clock` times the rest
  // before a borrowed key code is bound anew.
  X11Input(std::shared_ptr<x11::Connection> conn, base::Clock& clock);
  X11Input(const X11Input&) = delete;
  X11Input& operator=(const X11Input&) = delete;
  ~X11Input();

  void injectMouse(const CaptureGeometry& geo, const MouseEvent& ev);
  void key(const KeyEvent& ev);
  // Types the text at once through the layout's keys, borrowing key codes for the rest.
  void typeText(std::string_view utf8);
  // Releases held keys and buttons and gives back key codes borrowed for typing.
  void releaseInput();

 private:
  struct Binding {
    unsigned long keysym;
    uint64_t lastUse;
  };
  bool usable() const;
  void keyCode(unsigned code, bool pressed);
  void button(unsigned button, bool pressed);
  void flushPendingCtrl();
  // The keyboard as typeText found it.
  struct Keymap {
    std::vector<unsigned long> syms;  // perCode keysyms for each key code from minCode on
    int perCode = 0;
    int minCode = 0;
    bool capsLock = false;
  };
  void typeKeysym(unsigned long keysym, const Keymap& map);
  unsigned borrowKeyCode(unsigned long keysym, const Keymap& map);
  void restoreBorrowed();

  std::shared_ptr<x11::Connection> conn_;
  base::Clock& clock_;
  std::bitset<256> heldKeys_;
  std::bitset<8> heldButtons_;
  AltGrFilter altGr_;
  std::unordered_map<unsigned, Binding> borrowed_;  // key code -> keysym bound to it for typing
  uint64_t uses_ = 0;
  uint64_t textStart_ = 0;  // uses_ when the current typeText call began
};

}  // namespace remote::x11
