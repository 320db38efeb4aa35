/*
 * Works X11 windows from a test's own connection: screenshots come back as plain pixel arrays,
 * while clicks and close requests go out through the X server. ensureXvfb sets $DISPLAY, which the
 * XDriver constructor reads, so it has to run first where the private server is wanted. Nothing
 * here waits for the program under test to respond.
 */
#include "velkor/xdriver_test_util.h"

// Before Xlib, whose macros (Status) clash with the agent's names.
#include "testing/xvfb.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdlib>
#include <memory>

namespace velkor {

namespace {

Display* display(void* p) {
  return static_cast<Display*>(p);
}

}  // namespace

void ensureXvfb() {
  static std::unique_ptr<agenttest::Xvfb> server = [] {
    auto x = agenttest::Xvfb::Start(1024, 768);
    if (!x) std::abort();
    (*x)->exportDisplay();
    return std::move(*x);
  }();
}

int Picture::count(int x0, int y0, int w0, int h0, uint32_t color) const {
  int n = 0;
  // No clipping takes place, so the rectangle must lie within the picture.
  for (int y = y0; y < y0 + h0; ++y)
    for (int x = x0; x < x0 + w0; ++x) n += at(x, y) == color;
  return n;
}

void Picture::savePng(const std::string& path) const {
  std::vector<uint8_t> bytes;
  for (uint32_t px : rgb) {
    bytes.insert(bytes.end(), {uint8_t(px >> 16), uint8_t(px >> 8), uint8_t(px)});
  }
  // The pixbuf only borrows `bytes`; the vector has to outlive the save.
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(bytes.data(), GDK_COLORSPACE_RGB, FALSE, 8, w, h, w * 3,
                                           nullptr, nullptr);
  gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
}

XDriver::XDriver() : dpy_(XOpenDisplay(nullptr)) {
  if (!dpy_) std::abort();
}

XDriver::~XDriver() {
  XCloseDisplay(display(dpy_));
}

Picture XDriver::shoot(XWindow w) {
  Display* d = display(dpy_);
  XWindowAttributes attr;
  XGetWindowAttributes(d, w, &attr);
  // The window must be viewable and within the screen, or X answers with BadMatch.
  XImage* img = XGetImage(d, w, 0, 0, attr.width, attr.height, AllPlanes, ZPixmap);
  Picture p{attr.width, attr.height, {}};
  p.rgb.reserve(static_cast<size_t>(attr.width) * attr.height);
  for (int y = 0; y < attr.height; ++y)
    for (int x = 0; x < attr.width; ++x) p.rgb.push_back(XGetPixel(img, x, y) & 0xFFFFFF);
  XDestroyImage(img);
  return p;
}

void XDriver::click(XWindow w, int x, int y) {
  Display* d = display(dpy_);
  int rx, ry;
  Window child;
  // The fake pointer moves in root coordinates, so the window's position is added first.
  XTranslateCoordinates(d, w, DefaultRootWindow(d), x, y, &rx, &ry, &child);
  XTestFakeMotionEvent(d, -1, rx, ry, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  // Waits for the server to process the input, not for the program to handle it.
  XSync(d, False);
}

void XDriver::requestClose(XWindow w) {
  Display* d = display(dpy_);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // An empty mask sends the event to the client that created the window.
  XSendEvent(d, w, False, NoEventMask, &ev);
  XSync(d, False);
}

}  // namespace velkor
