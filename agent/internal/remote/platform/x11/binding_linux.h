// The X11 connection shared by the Linux backend's parts (and the one place that includes the X
// headers): an owned Display, the optional
// extensions it offers (probed once per connection), and a trap that turns the asynchronous X
// errors of a few requests into a plain yes/no. Only *_linux.cpp files include this header.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

// Xlib's "Status" macro would rename base::Status; every X header is included above, so the
// macro is no longer needed.
#undef Status

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace remote::x11 {

// What the server offers beyond the core protocol. Missing extensions degrade one feature each:
// no shm -> XGetImage copies, no xtest -> no input, no randr -> one monitor of the root window,
// no xfixes -> the clipboard counter follows owner windows by polling, no damage or no xinput2
// -> no change signal: the desk loop compares the picture every 40 ms.
struct Extensions {
  bool shm = false;
  bool xtest = false;
  bool randr = false;
  bool xfixes = false;
  int xfixesEventBase = 0;
  bool damage = false;  // DAMAGE 1.1 or later
  int damageEventBase = 0;
  bool xinput2 = false;  // XInputExtension 2.0 or later (raw pointer motion)
  int xinputOpcode = 0;
};

// One client connection. Xlib (1.8 and later) locks each call itself, so the members may be
// used from any thread; a thread that waits for events should still have a connection of its own.
class Connection {
 public:
  // Opens `name` (empty: $DISPLAY). Null when no X server can be reached (no display, a
  // Wayland session without XWayland, access refused).
  static std::unique_ptr<Connection> open(const std::string& name = {});

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  Display* get() const { return dpy_; }
  Window root() const { return DefaultRootWindow(dpy_); }
  int screen() const { return DefaultScreen(dpy_); }
  const Extensions& extensions() const { return ext_; }
  // The root window's current size in pixels (asked afresh: Xlib's screen record keeps the size
  // the screen had when the connection was opened).
  std::pair<int, int> rootSize() const;
  // The extensions this connection lacks, by their protocol names ("MIT-SHM", "XTEST", ...).
  std::vector<std::string> missingExtensions() const;

 private:
  explicit Connection(Display* dpy);

  Display* dpy_;
  Extensions ext_;
};

// Catches the X errors of the requests made on `dpy` while it lives. failed() waits for the
// server to have handled them (one round trip) and reports whether any of them failed. Errors
// outside a trap are recorded and dropped instead of ending the process, which is Xlib's default.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* dpy);
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  bool failed();
  // The X error code of the first failure (BadMatch, BadAccess, ...); 0 when none.
  int code() const { return code_; }

 private:
  Display* dpy_;
  unsigned long first_;
  int code_ = 0;
};

// Frees memory Xlib handed out (XFree) when it goes out of scope.
template <class T>
struct XFreeDeleter {
  void operator()(T* p) const {
    if (p) XFree(p);
  }
};
template <class T>
using XPtr = std::unique_ptr<T, XFreeDeleter<T>>;

}  // namespace remote::x11
