/*
 * Lets a test act on real X11 windows from outside: it takes screenshots, injects clicks, asks
 * windows to close and waits for windows to appear or be painted. An XDriver connects to whatever
 * $DISPLAY names when it is built, so ensureXvfb comes first where the private server is wanted.
 * PaintLog passes the latest painted state to a waiting test thread under a mutex. Child runs a
 * separate program, whose pid can narrow waitForWindow to that program's windows.
 */
#include "velkor/window/xdriver_test_util.h"

// Before Xlib, whose macros (Status) clash with the agent's names.
#include "testing/xvfb.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

// For every test binary that shows a GTK window (they all link this driver).
//
// Pango loads fonts on a helper thread of its own; fontconfig and glib, which it calls there, are
// not built for ThreadSanitizer, so it cannot see their locks and reports their internals.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libfontconfig.so\n"
         "race:libpangoft2-1.0.so\n"
         "race:libglib-2.0.so\n";
}

// Fontconfig keeps its caches and the accessibility bridge its names and bus connection for the
// life of the process; they are not the window's to free. The system libraries are built without
// frame pointers, so only the slow unwinder sees which library made an allocation.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libdbus-1.so\n"
         "leak:libatk-bridge-2.0.so\n";
}
extern "C" const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}

namespace velkor {

namespace {

// Milliseconds left until `deadline`, at least 0.
int msLeft(std::chrono::steady_clock::time_point deadline) {
  // The cast truncates, so 0.9 ms left gives 0 and poll returns at once. The clamp matters because
  // poll takes a negative time-out as "wait for ever".
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

Display* display(void* p) {
  return static_cast<Display*>(p);
}

// The first item of a 32-bit property (a number, a window), if the window has the property.
std::optional<unsigned long> firstLong(Display* d, Window w, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<unsigned long> out;
  // Xlib hands out format 32 items as an array of long, even where long has 64 bits, hence the
  // cast below. A missing property still returns Success, but with no items, so n == 1 is what
  // detects it.
  if (XGetWindowProperty(d, w, property, 0, 1, False, AnyPropertyType, &type, &format, &n, &after,
                         &data) == Success &&
      n == 1 && format == 32) {
    out = *reinterpret_cast<unsigned long*>(data);
  }
  if (data) XFree(data);
  return out;
}

}  // namespace

void ensureXvfb() {
  // The static is initialised by the first call only; it holds the server object until the process
  // exits.
  static std::unique_ptr<agenttest::Xvfb> server = [] {
    auto x = agenttest::Xvfb::start(1024, 768);
    if (!x) std::abort();
    (*x)->exportDisplay();
    return std::move(*x);
  }();
}

void PaintLog::add(XWindow xid, const View& shown) {
  {
    // The window and its view change together under the lock, so a waiter cannot pair one frame's
    // id with another's content.
    std::lock_guard lock(mu_);
    xid_ = xid;
    last_ = shown;
  }
  cv_.notify_all();
}

XWindow PaintLog::waitFor(const std::function<bool(const View&)>& pred) {
  std::unique_lock lock(mu_);
  // The predicate runs with mu_ held and sees only the latest view, including one painted before
  // the call. An xid_ of 0 means that nothing has been painted yet.
  return cv_.wait_for(lock, kPatience, [&] { return xid_ != 0 && pred(last_); }) ? xid_ : 0;
}

int Picture::count(int x0, int y0, int w0, int h0, uint32_t color) const {
  int n = 0;
  // The ranges are half-open and not clipped: the rectangle has to lie inside the picture, since
  // at() does no bounds check.
  for (int y = y0; y < y0 + h0; ++y)
    for (int x = x0; x < x0 + w0; ++x) n += at(x, y) == color;
  return n;
}

void Picture::savePng(const std::string& path) const {
  std::vector<uint8_t> bytes;
  for (uint32_t px : rgb) {
    bytes.insert(bytes.end(), {uint8_t(px >> 16), uint8_t(px >> 8), uint8_t(px)});
  }
  // The pixbuf borrows `bytes` rather than copying them, so the vector must stay alive and
  // unchanged until the save is done. Rows are packed without padding, which makes the stride w *
  // 3.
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
  // X only allows this for a viewable window that lies within the screen; otherwise the request
  // ends in a BadMatch error.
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
  // XTEST moves the pointer in root coordinates: for a window at (100, 50), a click at (10, 20)
  // goes to (110, 70). The press reaches whatever window is on top at that point.
  XTranslateCoordinates(d, w, DefaultRootWindow(d), x, y, &rx, &ry, &child);
  XTestFakeMotionEvent(d, -1, rx, ry, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  // Returns once the server has processed the input, which does not mean that the program has
  // reacted to it.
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
  // With an empty event mask the server delivers the event to the client that created the window.
  // That program decides when to act, so the window may still exist on return.
  XSendEvent(d, w, False, NoEventMask, &ev);
  XSync(d, False);
}

XWindow XDriver::waitForWindow(const std::string& title, std::chrono::milliseconds limit,
                               pid_t pid) {
  Display* d = display(dpy_);
  Window root = DefaultRootWindow(d);
  // Map notifications of top-level windows wake the wait below.
  XSelectInput(d, root, SubstructureNotifyMask);
  // Makes the server apply the new mask before the first scan. A connection has one mask per
  // window, so this selection replaces the one waitForWindowManager makes on the root, and the
  // other way round.
  XSync(d, False);
  Atom wmPid = XInternAtom(d, "_NET_WM_PID", False);
  auto ownedBy = [&](Window w) {
    auto value = firstLong(d, w, wmPid);
    return value && *value == static_cast<unsigned long>(pid);
  };
  // Viewable means that the window and all its ancestors are mapped. The pid is compared last, and
  // a window without _NET_WM_PID never matches a non-zero pid.
  auto titled = [&](Window w) {
    XWindowAttributes attr;
    char* name = nullptr;
    bool match = XGetWindowAttributes(d, w, &attr) && attr.map_state == IsViewable &&
                 XFetchName(d, w, &name) && name && title == name && (pid == 0 || ownedBy(w));
    if (name) XFree(name);
    return match;
  };
  auto children = [&](Window parent) {
    std::vector<Window> out;
    Window rootRet, parentRet, *list = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d, parent, &rootRet, &parentRet, &list, &n)) out.assign(list, list + n);
    if (list) XFree(list);
    return out;
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Looks two levels deep: without a window manager the window is a child of the root, with one it
  // may sit inside a frame. An event only prompts another scan.
  for (;;) {
    for (Window top : children(root)) {
      if (titled(top)) return top;
      for (Window inner : children(top)) {
        if (titled(inner)) return inner;
      }
    }
    if (!waitEvent(deadline)) return 0;
  }
}

bool XDriver::waitForWindowManager(std::chrono::milliseconds limit) {
  Display* d = display(dpy_);
  Window root = DefaultRootWindow(d);
  Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  XSelectInput(d, root, PropertyChangeMask);
  XSync(d, False);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Tests that the property is present, not what it holds.
    if (firstLong(d, root, check)) return true;
    if (!waitEvent(deadline)) return false;
  }
}

bool XDriver::waitPainted(XWindow w, const Frame& f, std::chrono::milliseconds limit) {
  // Another process paints: nothing on this connection tells when, so the picture is looked at
  // again every few milliseconds.
  constexpr auto kLookAgain = std::chrono::milliseconds(20);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    Picture p = shoot(w);
    // The window may still be smaller than the frame; reading pixels then would run past the
    // picture.
    if (p.w >= f.x + f.w && p.h >= f.top() + f.h) {
      uint32_t first = p.at(f.x, f.top());
      // One differing pixel is enough: in a 10 x 4 frame, 39 matches out of 40 count as painted.
      if (p.count(f.x, f.top(), f.w, f.h, first) < f.w * f.h) return true;
    }
    auto next = std::min(deadline, std::chrono::steady_clock::now() + kLookAgain);
    // Checked after the screenshot, so even a limit of zero gets one look.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    waitEvent(next);
  }
}

bool XDriver::waitEvent(std::chrono::steady_clock::time_point deadline) {
  Display* d = display(dpy_);
  // The events' contents are dropped, as the callers inspect the windows themselves.
  while (XPending(d)) {
    XEvent ev;
    XNextEvent(d, &ev);
  }
  pollfd pfd{ConnectionNumber(d), POLLIN, 0};
  return poll(&pfd, 1, msLeft(deadline)) > 0;
}

std::string childSanitizerOptions(const std::string& dir) {
  const std::string file = dir + "/tsan.supp";
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // path is returned.
  std::ofstream(file) << __tsan_default_suppressions();
  const char* inherited = std::getenv("TSAN_OPTIONS");
  return "TSAN_OPTIONS=" + std::string(inherited ? inherited : "") + ":suppressions=" + file;
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // putenv keeps the pointer it is given, so it needs writable strings that live until execv
  // replaces the process.
  std::vector<std::string> envCopy = env;
  pid_ = fork();
  if (pid_ == 0) {
    for (auto& e : envCopy) putenv(e.data());
    execv(args[0], args.data());
    // Skips the exit handlers and stdio buffers inherited from the test; waitExit reports 127 when
    // the program could not be started.
    _exit(127);
  }
  if (pid_ < 0) std::abort();
  // A pidfd becomes readable when the process ends, which lets waitExit use poll with a time-out.
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd_ < 0) std::abort();
}

Child::~Child() {
  // An unreaped child keeps its pid reserved, so the signal cannot hit another process; once
  // reaped, the number may be reused. The waitpid leaves no zombie behind.
  if (!reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  close(pidfd_);
}

std::optional<int> Child::waitExit(std::chrono::milliseconds limit) {
  pollfd pfd{pidfd_, POLLIN, 0};
  if (poll(&pfd, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
  int status = 0;
  if (waitpid(pid_, &status, 0) != pid_) return std::nullopt;
  reaped_ = true;
  // Exit code 3 gives 3, and death by SIGKILL (9) gives 137. A later call returns nothing, because
  // the child has already been collected.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace velkor
