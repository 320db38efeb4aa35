// Test support for the GTK window: one Xvfb per test program and an X connection of the test's
// own that takes screenshots and sends clicks and close requests as a user and a window manager
// would. No Xlib types here: Xlib's macros clash with the agent's names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velkor {

using XWindow = unsigned long;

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

 private:
  void* dpy_;
};

}  // namespace velkor
