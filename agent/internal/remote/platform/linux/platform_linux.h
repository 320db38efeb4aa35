// The Linux backend of the platform seam: X11 through Xlib with XRandR (monitors), MIT-SHM
// (capture), XTest (input), XFixes and the CLIPBOARD selection (clipboard) and notify-send
// (notices). Without a reachable X server (no $DISPLAY, Wayland without XWayland) it reports no
// displays and input and clipboard do nothing. Only *_linux.cpp files and their tests include
// this header.
#pragma once

#include <atomic>
#include <bitset>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "remote/platform/altgr_filter.h"
#include "remote/platform/linux/x11.h"
#include "remote/platform/platform.h"

namespace remote {

// Monitors of the connection's default screen (display_linux.cpp): RandR monitors, the primary
// first, named "Bildschirm %d" after their first output's id (a monitor without outputs after its
// name atom), each sized as currently set. A screen without RandR monitors counts as one monitor
// of the root window. When no monitor is marked primary, the one at the root window's origin
// (else the first) is. Any thread.
std::vector<Monitor> x11Monitors(x11::Connection& conn);

// A capturer of the root window's rectangle (x, y, w, h) (capture_linux.cpp). Uses MIT-SHM when
// `useShm` is set and the server accepts the segment, else XGetImage. Errors: "ungültige
// Bildschirmgröße", "Bildschirm nicht gefunden" (the rectangle leaves the screen).
base::Result<std::unique_ptr<Capturer>> newX11Capturer(std::shared_ptr<x11::Connection> conn, int x,
                                                       int y, int w, int h, bool useShm);

// The Linux input event code of a PC set-1 scan code (input_linux.cpp): ordinary keys keep their
// code, E0 keys have codes of their own. 0 for keys without one. The X key code is this + 8.
uint16_t evdevCode(uint16_t scan, bool extended);

// Injects the viewer's input through XTest (input_linux.cpp). Keeps the held keys and buttons so
// that they can be released when the session ends. Desk loop thread only.
class X11Input {
 public:
  // `conn` may be null or lack XTest: every call then does nothing. `clock` paces typing.
  X11Input(std::shared_ptr<x11::Connection> conn, base::Clock& clock);
  X11Input(const X11Input&) = delete;
  X11Input& operator=(const X11Input&) = delete;
  ~X11Input();

  void injectMouse(const CaptureGeometry& geo, const MouseEvent& ev);
  void key(const KeyEvent& ev);
  void typeText(std::string_view utf8, std::stop_token st);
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
};

// The CLIPBOARD selection as UTF-8 text (clipboard_linux.cpp). A dedicated thread with its own
// connection and window owns the selection while the agent's text is on it, serves other
// clients' requests (INCR for large texts), reads other owners' text, and counts owner changes.
// All members are thread-safe.
class X11Clipboard {
 public:
  static constexpr size_t kMaxText = 4194304;

  // Connects to `display` (empty: $DISPLAY) and starts the thread. Null when no X server answers.
  // `clock` times the owners' answers; it must outlive the clipboard.
  static std::unique_ptr<X11Clipboard> start(const std::string& display,
                                             base::Clock& clock = base::Clock::real());
  ~X11Clipboard();

  // Rises with every change of the selection's owner, the agent's own changes included. Every
  // change the X server made before the call is counted (one round trip). Starts at 1.
  uint32_t seq();
  // The owner's text as UTF-8 (STRING owners' Latin-1 converted), cut at a zero byte and at
  // kMaxText bytes. An error when there is no owner, no text, or the owner does not answer: within
  // 3 s for each step, and within 5 s for the whole transfer however it trickles in.
  base::Result<std::string> text();
  // Puts `text` (cut at a zero byte) on the selection. False when the agent could not take it.
  bool setText(std::string_view text);

 private:
  struct Impl;
  explicit X11Clipboard(std::unique_ptr<Impl> impl);

  std::atomic<uint32_t> seq_{1};
  std::unique_ptr<Impl> impl_;
  std::jthread thread_;
};

// The platform seam on X11. Connects lazily, so a process without an X server runs on as if it
// had no displays. Display and permission calls: any thread; input and clipboard: the desk loop's.
class LinuxPlatform final : public Platform {
 public:
  // `display` empty: $DISPLAY. `useShm` false forces the XGetImage capture path.
  explicit LinuxPlatform(std::string display = {}, base::Clock& clock = base::Clock::real(),
                         bool useShm = true);
  ~LinuxPlatform() override;

  void platformInit() override;
  std::vector<Monitor> monitors() override;
  DisplayModesInfo displayModes(const std::string& name) override;
  base::Result<std::unique_ptr<Capturer>> newCapturer(int x, int y, int w, int h) override;
  void injectMouse(const Capturer& capturer, const MouseEvent& ev) override;
  void key(const KeyEvent& ev) override;
  void typeText(std::string_view utf8, std::stop_token st) override;
  void releaseInput() override;
  uint32_t clipboardSeq() override;
  base::Result<std::string> getClipboardText() override;
  bool setClipboardText(std::string_view text) override;
  bool screenCaptureAllowed() override { return true; }
  bool inputAllowed() override { return true; }
  base::Status requestPermissions() override { return {}; }
  void notify(const std::string& text, const std::string& title) override;

 private:
  // The shared connection, opened on first use; null while no X server is reachable.
  std::shared_ptr<x11::Connection> connection();
  X11Input* input();
  X11Clipboard* clipboard();

  const std::string display_;
  base::Clock& clock_;
  const bool useShm_;
  std::mutex mu_;
  std::shared_ptr<x11::Connection> conn_;
  bool triedOnce_ = false;
  base::Clock::time_point lastTry_{};
  bool reportedUnreachable_ = false;
  std::unique_ptr<X11Input> input_;          // desk loop thread only
  std::unique_ptr<X11Clipboard> clipboard_;  // desk loop thread only
};

}  // namespace remote
