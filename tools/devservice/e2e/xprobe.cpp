// The latency benchmark's hands and eyes on the device's X display: one window that changes its
// colour on command and records the pointer motion and key presses that reach it, each with the
// wall-clock time (CLOCK_REALTIME, milliseconds) at which it happened here, so the browser's
// clock (performance.timeOrigin + performance.now()) can be set against it.
//
// Commands on standard input, one per line:
//   window X Y W H   place the window (created at the first command), raise and map it
//   fill RRGGBB      fill it with one colour; answers {"fill":"RRGGBB","t":MS} once the X server
//                    has drawn it
//   focus            give it the keyboard focus
// Events on standard output, one JSON object per line:
//   {"motion":[ROOT_X,ROOT_Y],"t":MS}   {"key":KEYCODE,"t":MS}
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

namespace {

double wallMs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

void emit(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "xprobe: no X display\n");
    return 1;
  }
  const int screen = DefaultScreen(dpy);
  Window win = 0;
  GC gc = DefaultGC(dpy, screen);
  int winW = 1, winH = 1;

  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {ConnectionNumber(dpy), POLLIN, 0}};
  std::string pending;
  for (;;) {
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      const double t = wallMs();
      char line[128];
      if (ev.type == MotionNotify) {
        std::snprintf(line, sizeof line, "{\"motion\":[%d,%d],\"t\":%.3f}", ev.xmotion.x_root,
                      ev.xmotion.y_root, t);
        emit(line);
      } else if (ev.type == KeyPress) {
        std::snprintf(line, sizeof line, "{\"key\":%u,\"t\":%.3f}", ev.xkey.keycode, t);
        emit(line);
      }
    }
    if (poll(fds, 2, -1) < 0) continue;
    if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
    char buf[4096];
    const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, size_t(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::istringstream cmd(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      std::string op;
      cmd >> op;
      if (op == "window") {
        int x = 0, y = 0;
        cmd >> x >> y >> winW >> winH;
        if (!win) {
          XSetWindowAttributes a{};
          a.override_redirect = True;  // placed exactly where asked, with or without a manager
          a.background_pixel = BlackPixel(dpy, screen);
          a.event_mask = PointerMotionMask | KeyPressMask;
          win = XCreateWindow(dpy, RootWindow(dpy, screen), x, y, unsigned(winW), unsigned(winH), 0,
                              CopyFromParent, InputOutput, CopyFromParent,
                              CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
        }
        XMoveResizeWindow(dpy, win, x, y, unsigned(winW), unsigned(winH));
        XMapRaised(dpy, win);
        XSync(dpy, False);
        emit("{\"window\":true}");
      } else if (op == "fill" && win) {
        std::string hex;
        cmd >> hex;
        XSetForeground(dpy, gc, std::strtoul(hex.c_str(), nullptr, 16));
        XFillRectangle(dpy, win, gc, 0, 0, unsigned(winW), unsigned(winH));
        // Drawn once the server has answered: the change is on the screen from here on.
        XSync(dpy, False);
        char line[96];
        std::snprintf(line, sizeof line, "{\"fill\":\"%s\",\"t\":%.3f}", hex.c_str(), wallMs());
        emit(line);
      } else if (op == "focus" && win) {
        XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
        XSync(dpy, False);
        emit("{\"focus\":true}");
      }
    }
  }
  XCloseDisplay(dpy);
  return 0;
}
