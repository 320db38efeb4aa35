// Test support for the GTK window: one Xvfb per test program and an X connection of the test's
// own that takes screenshots and sends clicks and close requests as a user and a window manager
// would. No Xlib types here: Xlib's macros clash with the agent's names.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velkor/window/view_model.h"

namespace velkor {

using XWindow = unsigned long;

// Limit for anything a window test waits on; only reached when the window is broken.
inline constexpr std::chrono::seconds kPatience{30};

// Centre of a frame in window coordinates (top-left origin).
inline std::pair<int, int> centre(const Frame& f) {
  return {f.x + f.w / 2, f.top() + f.h / 2};
}

// Collects what the window's paint hook reports (WindowHooks::painted). Thread-safe.
class PaintLog {
 public:
  void add(XWindow xid, const View& shown);
  // Waits for a painted frame whose controls satisfy `pred`; the window, or 0 after kPatience.
  XWindow waitFor(const std::function<bool(const View&)>& pred);
  XWindow waitShowing(const View& want) {
    return waitFor([&](const View& v) { return v == want; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  XWindow xid_ = 0;
  View last_;
};

// Starts a private Xvfb once per process and points $DISPLAY at it; aborts when it cannot.
void ensureXvfb();

// A screenshot of one window: 0xRRGGBB per pixel, rows top to bottom.
struct Picture {
  int w = 0, h = 0;
  std::vector<uint32_t> rgb;
  uint32_t at(int x, int y) const { return rgb[static_cast<size_t>(y) * w + x]; }
  // How many pixels of the rectangle (window coordinates, top-left origin) are exactly `color`.
  int count(int x0, int y0, int w0, int h0, uint32_t color) const;
  void savePng(const std::string& path) const;
};

// Any one thread at a time.
class XDriver {
 public:
  XDriver();
  ~XDriver();
  XDriver(const XDriver&) = delete;
  XDriver& operator=(const XDriver&) = delete;

  Picture shoot(XWindow w);
  // A left click at window coordinates, through the XTEST extension.
  void click(XWindow w, int x, int y);
  // The window manager's close request (WM_DELETE_WINDOW).
  void requestClose(XWindow w);
  // Waits until a top-level window titled `title` is mapped; 0 when none is within `limit`. A
  // window manager's frame counts as the window it holds. With `pid`, only a window of that
  // process counts (_NET_WM_PID).
  XWindow waitForWindow(const std::string& title, std::chrono::milliseconds limit, pid_t pid = 0);
  // Waits until a window manager runs on the display (_NET_SUPPORTING_WM_CHECK on the root).
  bool waitForWindowManager(std::chrono::milliseconds limit);
  // Waits until the window shows more than one colour inside `f`: its controls are painted.
  bool waitPainted(XWindow w, const Frame& f, std::chrono::milliseconds limit);

 private:
  // Waits for any event on the connection until `deadline`; false once it has passed.
  bool waitEvent(std::chrono::steady_clock::time_point deadline);

  void* dpy_;
};

// The environment entry that gives a child program this driver's ThreadSanitizer suppressions
// (written to a file in `dir`), keeping the test's other options: a program of ours built with the
// sanitizer meets the same font-loading reports, and has no suppressions of its own.
std::string childSanitizerOptions(const std::string& dir);

// A program started by a test, killed when the object goes unless it has ended. Test thread only.
class Child {
 public:
  // Starts argv[0] (a path) with the test's environment plus `env` ("NAME=value" each).
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status once it ended within `limit` (128 + signal when killed); nothing otherwise.
  std::optional<int> waitExit(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool reaped_ = false;
};

}  // namespace velkor
