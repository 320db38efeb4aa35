// Test support for the X11 backend: a private Xvfb per test, a client connection of the test's
// own for drawing and watching events, and a LinuxPlatform pointed at that server.
#pragma once

// gtest comes before the X headers, which define None and Bool as macros.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "remote/platform/x11/backend_linux.h"
#include "testing/xvfb.h"

namespace remote::x11 {

class X11Test : public ::testing::Test {
 protected:
  static constexpr int kWidth = 640;
  static constexpr int kHeight = 480;

  void SetUp() override {
    auto x = agenttest::Xvfb::start(kWidth, kHeight);
    ASSERT_TRUE(x) << x.error().message();
    xvfb_ = std::move(*x);
    dpy_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(dpy_, nullptr);
  }

  void TearDown() override {
    platform_.reset();
    if (dpy_) XCloseDisplay(dpy_);
    xvfb_.reset();
  }

  LinuxPlatform& platform(base::Clock& clock = base::Clock::real(), bool useShm = true) {
    if (!platform_) platform_ = std::make_unique<LinuxPlatform>(xvfb_->display(), clock, useShm);
    return *platform_;
  }

  // A mapped window with a solid background (0xRRGGBB), placed exactly where asked (no window
  // manager runs under Xvfb; override-redirect keeps it so anyway).
  Window window(Window parent, int x, int y, int w, int h, unsigned long rgb) {
    XSetWindowAttributes a{};
    a.background_pixel = rgb;
    a.override_redirect = True;
    Window win = XCreateWindow(dpy_, parent, x, y, w, h, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWBackPixel | CWOverrideRedirect, &a);
    XMapWindow(dpy_, win);
    XSync(dpy_, False);
    return win;
  }

  // Waits (at most `timeout`) for the next event of the test's connection that `pred` accepts;
  // other events are dropped. False when none came.
  bool nextEvent(XEvent& ev, const std::function<bool(const XEvent&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      while (XPending(dpy_)) {
        XNextEvent(dpy_, &ev);
        if (pred(ev)) return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      poll(&p, 1, static_cast<int>(left.count()));
    }
  }

  Window root() const { return DefaultRootWindow(dpy_); }

  std::unique_ptr<agenttest::Xvfb> xvfb_;
  Display* dpy_ = nullptr;
  std::unique_ptr<LinuxPlatform> platform_;
};

}  // namespace remote::x11
