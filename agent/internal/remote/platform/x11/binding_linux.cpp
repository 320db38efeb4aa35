#include "remote/platform/x11/binding_linux.h"

#include <deque>
#include <mutex>

#include "base/log.h"

namespace remote::x11 {
namespace {

struct RecordedError {
  Display* dpy;
  unsigned long serial;
  int code;
};

// X errors arrive through one process-wide callback; the traps pick theirs out by display and
// request serial. Only the most recent ones are kept: a trap looks right after its round trip.
class ErrorLog {
 public:
  void add(Display* dpy, unsigned long serial, int code) {
    std::lock_guard lock(mu_);
    if (errors_.size() >= 64) errors_.pop_front();
    errors_.push_back({dpy, serial, code});
  }
  // The first error on `dpy` with a serial in [from, to); removes every error of that range.
  int take(Display* dpy, unsigned long from, unsigned long to) {
    std::lock_guard lock(mu_);
    int code = 0;
    for (auto it = errors_.begin(); it != errors_.end();) {
      if (it->dpy == dpy && it->serial >= from && it->serial < to) {
        if (code == 0) code = it->code;
        it = errors_.erase(it);
      } else {
        ++it;
      }
    }
    return code;
  }

 private:
  std::mutex mu_;
  std::deque<RecordedError> errors_;
};

ErrorLog& errorLog() {
  static ErrorLog* log = new ErrorLog;
  return *log;
}

int onXError(Display* dpy, XErrorEvent* ev) {
  errorLog().add(dpy, ev->serial, ev->error_code);
  return 0;
}

int onXIOError(Display*) {
  // Xlib ends the process after this returns; the supervisor of the host process restarts it.
  base::logLine("Fernsteuerung: Verbindung zum X-Server verloren");
  return 0;
}

void installHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Connections are shared between threads (display list and desk loop); recent Xlib does
    // this on its own, older Xlib needs to be told before the first connection.
    XInitThreads();
    XSetErrorHandler(onXError);
    XSetIOErrorHandler(onXIOError);
  });
}

Extensions probe(Display* dpy) {
  Extensions ext;
  int a = 0, b = 0, c = 0, d = 0;
  Bool pixmaps = False;
  // Asked by name first: Xlib's own query prints a warning when the extension is missing.
  ext.shm = XQueryExtension(dpy, "MIT-SHM", &a, &b, &c) && XShmQueryVersion(dpy, &a, &b, &pixmaps);
  ext.xtest = XTestQueryExtension(dpy, &a, &b, &c, &d);
  // Monitors need RandR 1.5. RandR and XFixes are asked by name first too: their libraries
  // keep per-display data that is freed only when the server has the extension, so asking a
  // server without it would leak that data with every connection.
  int major = 0, minor = 0;
  ext.randr = XQueryExtension(dpy, "RANDR", &a, &b, &c) && XRRQueryExtension(dpy, &a, &b) &&
              XRRQueryVersion(dpy, &major, &minor) && (major > 1 || (major == 1 && minor >= 5));
  int fixesError = 0;
  ext.xfixes = XQueryExtension(dpy, "XFIXES", &a, &b, &c) &&
               XFixesQueryExtension(dpy, &ext.xfixesEventBase, &fixesError) &&
               XFixesQueryVersion(dpy, &major, &minor) && major >= 1;
  int damageError = 0;
  ext.damage = ext.xfixes && XQueryExtension(dpy, "DAMAGE", &a, &b, &c) &&
               XDamageQueryExtension(dpy, &ext.damageEventBase, &damageError) &&
               XDamageQueryVersion(dpy, &major, &minor) && (major > 1 || minor >= 1);
  if (XQueryExtension(dpy, "XInputExtension", &ext.xinputOpcode, &a, &b)) {
    // 2.1 and later deliver raw motion during other clients' grabs too.
    major = 2;
    minor = 2;
    ext.xinput2 = XIQueryVersion(dpy, &major, &minor) == Success && major >= 2;
  }
  return ext;
}

}  // namespace

std::unique_ptr<Connection> Connection::open(const std::string& name) {
  installHandlers();
  Display* dpy = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!dpy) return nullptr;
  return std::unique_ptr<Connection>(new Connection(dpy));
}

Connection::Connection(Display* dpy) : dpy_(dpy), ext_(probe(dpy)) {}

Connection::~Connection() {
  XCloseDisplay(dpy_);
}

std::vector<std::string> Connection::missingExtensions() const {
  std::vector<std::string> out;
  if (!ext_.shm) out.push_back("MIT-SHM");
  if (!ext_.xtest) out.push_back("XTEST");
  if (!ext_.randr) out.push_back("RANDR 1.5");
  if (!ext_.xfixes) out.push_back("XFIXES");
  if (!ext_.damage) out.push_back("DAMAGE");
  if (!ext_.xinput2) out.push_back("XInputExtension 2");
  return out;
}

std::pair<int, int> Connection::rootSize() const {
  Window rootRet = 0;
  int x = 0, y = 0;
  unsigned w = 0, h = 0, border = 0, depth = 0;
  if (!XGetGeometry(dpy_, root(), &rootRet, &x, &y, &w, &h, &border, &depth)) return {0, 0};
  return {static_cast<int>(w), static_cast<int>(h)};
}

ErrorTrap::ErrorTrap(Display* dpy) : dpy_(dpy), first_(NextRequest(dpy)) {}

bool ErrorTrap::failed() {
  XSync(dpy_, False);
  int code = errorLog().take(dpy_, first_, NextRequest(dpy_));
  if (code_ == 0) code_ = code;
  first_ = NextRequest(dpy_);
  return code_ != 0;
}

}  // namespace remote::x11
