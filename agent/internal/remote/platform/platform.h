// The platform seam: everything the host session (desk loop, input, clipboard, notices) and the
// support process (permissions) need from the operating system. Portable code sees only this
// header; backends live in *_darwin.cpp (system frameworks bound at run time by name) and
// *_linux.cpp (X11), and tests serve it with fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace remote {

// One display as reported to the viewer. Position in global display points (the platform's
// desktop coordinates), size in native pixels (the captured picture's size). The name is the
// display's identity for displayModes and stays stable while the system keeps the display.
struct Monitor {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  bool primary = false;
  std::string name;
  bool operator==(const Monitor&) const = default;
};

// One resolution in pixels.
struct Mode {
  int w = 0;
  int h = 0;
  bool operator==(const Mode&) const = default;
};

// JSON forms, members in declaration order: {"x","y","w","h","primary","name"} and {"w","h"}.
base::json::Record toJson(const Monitor& m);
base::json::Record toJson(const Mode& m);

// What displayModes reports for one monitor: the offered modes, the stored resolution and the
// number of modes the driver reported. Empty list, zero mode and 0 for an unknown name.
struct DisplayModesInfo {
  std::vector<Mode> modes;
  Mode original;
  int driverModes = 0;
};

// Maps picture pixels of a capturer to global display points: point = pixel / scale + origin.
struct CaptureGeometry {
  double originX = 0;  // exact global x of the display's top-left corner, in points
  double originY = 0;
  double scale = 1;  // native pixels per point
};

// Says when the screen may have changed, for capturers whose system reports changes, so that a
// still screen need not be captured and compared to find out. Owned by its capturer and valid as
// long as it; every member may be called from any thread.
class ChangeSignal {
 public:
  virtual ~ChangeSignal() = default;
  // Whether the screen may have changed since the capturer's last capture() began (true before
  // the first one). capture() clears it as it begins, so a change during a capture is never lost.
  virtual bool changed() const = 0;
  // `notify` is called each time changed() turns true, on whichever thread saw the change; it
  // must return at once and must not call back into the signal. Replaces the previous one; once
  // setNotify returns, the previous one is no longer called. Empty: no calls.
  virtual void setNotify(std::function<void()> notify) = 0;
};

// Grabs one display into a frame buffer it owns: W x H pixels, 4 bytes each (blue, green, red,
// a fourth byte nobody interprets), rows top to bottom with a pitch of exactly 4*W bytes.
// Used by one thread at a time (the desk loop's).
class Capturer {
 public:
  virtual ~Capturer() = default;
  // The monitor this capturer was made for: X, Y in global points, width/height in pixels.
  virtual int x() const = 0;
  virtual int y() const = 0;
  virtual int width() const = 0;
  virtual int height() const = 0;
  virtual CaptureGeometry geometry() const = 0;
  // Grabs a picture with the pointer drawn in. The returned buffer is the capturer's own,
  // valid until the next Capture or the capturer's end; callers must not change it. A failed
  // capture leaves the buffer as it was.
  virtual base::Result<const uint8_t*> capture() = 0;
  // Releases what the capturer holds; called before the desk loop drops it.
  virtual void close() = 0;
  // The capturer's change signal, or null when it has none: then only a capture tells whether the
  // screen changed. The same object for the capturer's whole life.
  virtual ChangeSignal* changeSignal() { return nullptr; }
};

// A decoded mouse message (kind 17). x, y in pixels of the picture the host sends.
struct MouseEvent {
  uint8_t action = 0;  // 0 move, 1 press, 2 release, 3 vertical wheel, 4 horizontal wheel
  uint8_t button = 0;  // 0 left, 1 right, 2 other (already taken modulo 3)
  int32_t x = 0;
  int32_t y = 0;
  int16_t wheel = 0;
};

// A decoded key message (kind 18).
struct KeyEvent {
  bool pressed = false;
  uint16_t scan = 0;  // PC set-1 scan code; 0 is ignored
  bool extended = false;
  uint16_t extra = 0;  // carried, unused by this host
};

// One backend. Unless a method says otherwise it may be called from any thread; the input and
// clipboard methods are called only from the desk loop's thread, which lets backends keep their
// input state without locks.
class Platform {
 public:
  virtual ~Platform() = default;

  // Binds the system services once (the desk loop calls it at its start; the result is not used
  // there because every entry point checks it itself).
  virtual void platformInit() = 0;

  // Displays, primary first. Empty when none can be found (no display server, binding failed).
  virtual std::vector<Monitor> monitors() = 0;
  virtual DisplayModesInfo displayModes(const std::string& name) = 0;
  virtual base::Result<std::unique_ptr<Capturer>> newCapturer(int x, int y, int w, int h) = 0;

  // Input (desk loop thread only). `capturer` is the desk loop's current capturer, whose
  // geometry maps picture pixels to global points. Report nothing; do nothing when the system
  // services are unavailable.
  virtual void injectMouse(const Capturer& capturer, const MouseEvent& ev) = 0;
  virtual void key(const KeyEvent& ev) = 0;
  // Types a few characters of UTF-8 text at once, without pausing: the desk loop paces typing
  // and hands over a long text in slices cut between characters.
  virtual void typeText(std::string_view utf8) = 0;
  // Releases every key and button the viewer still holds (session end).
  virtual void releaseInput() = 0;

  // Clipboard (desk loop thread only). The change counter's low 32 bits; 0 when unavailable.
  virtual uint32_t clipboardSeq() = 0;
  // Plain text, cut to 4,194,304 bytes; an error when there is none or it cannot be read.
  virtual base::Result<std::string> getClipboardText() = 0;
  // Replaces the clipboard with `text` (cut at a zero byte). False when that failed.
  virtual bool setClipboardText(std::string_view text) = 0;

  // Privacy permissions; any thread.
  virtual bool screenCaptureAllowed() = 0;
  virtual bool inputAllowed() = 0;
  virtual base::Status requestPermissions() = 0;

  // Posts one desktop notification with a title, without waiting and without reporting failure.
  virtual void notify(const std::string& text, const std::string& title) = 0;
};

// The backend of this build (macOS: system frameworks; Linux: X11). Created on first use, lives
// for the rest of the process.
Platform& systemPlatform();

}  // namespace remote
