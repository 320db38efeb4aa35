// Screen capture on X11. With MIT-SHM the server writes the picture straight into a shared
// segment that is itself the frame buffer whenever the server's pixel layout is already BGRX
// (24/32-bit TrueColor on a little-endian server, the usual case), so a capture costs the
// server's copy and nothing else. Other layouts and servers without usable SHM (a remote X
// server) are converted into a frame buffer of our own.
#include "remote/platform/x11/capture_linux.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "base/log.h"
#include "remote/platform/change_signal.h"
#include "remote/platform/cursor.h"

namespace remote::x11 {
namespace {

constexpr const char* kCaptureFailed = "Bildschirmaufnahme fehlgeschlagen";

struct ImageDeleter {
  void operator()(XImage* img) const {
    if (img) XDestroyImage(img);
  }
};
using ImagePtr = std::unique_ptr<XImage, ImageDeleter>;

bool isBgrx(const XImage& img) {
  return img.bits_per_pixel == 32 && img.byte_order == LSBFirst && img.red_mask == 0xff0000 &&
         img.green_mask == 0xff00 && img.blue_mask == 0xff;
}

// Position of a colour mask's lowest bit and its width, to scale any TrueColor channel to 8 bits.
struct Channel {
  unsigned long mask;
  int shift = 0;
  int bits = 0;
  explicit Channel(unsigned long m) : mask(m) {
    if (!m) return;
    while (!((m >> shift) & 1)) ++shift;
    while ((m >> (shift + bits)) & 1) ++bits;
  }
  uint8_t value(unsigned long pixel) const {
    if (!bits) return 0;
    unsigned long v = (pixel & mask) >> shift;
    return bits >= 8 ? static_cast<uint8_t>(v >> (bits - 8))
                     : static_cast<uint8_t>(v * 255 / ((1ul << bits) - 1));
  }
};

// Copies `img` (w x h) into the BGRX frame `buf`.
void convertImage(XImage& img, uint8_t* buf, int w, int h) {
  if (isBgrx(img)) {
    for (int y = 0; y < h; ++y) {
      std::memcpy(buf + 4 * static_cast<size_t>(y) * w,
                  img.data + static_cast<size_t>(y) * img.bytes_per_line,
                  4 * static_cast<size_t>(w));
    }
    return;
  }
  // Rare layouts (16-bit, big-endian servers): slow and simple.
  Channel r(img.red_mask), g(img.green_mask), b(img.blue_mask);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = buf + 4 * static_cast<size_t>(y) * w;
    for (int x = 0; x < w; ++x) {
      unsigned long p = XGetPixel(&img, x, y);
      row[4 * x] = b.value(p);
      row[4 * x + 1] = g.value(p);
      row[4 * x + 2] = r.value(p);
      row[4 * x + 3] = 255;
    }
  }
}

// A SysV shared-memory segment attached to the X server, with an XImage over it.
class ShmImage {
 public:
  static std::unique_ptr<ShmImage> create(x11::Connection& conn, int w, int h) {
    Display* d = conn.get();
    std::unique_ptr<ShmImage> s(new ShmImage(d));
    s->img_.reset(XShmCreateImage(d, DefaultVisual(d, conn.screen()),
                                  DefaultDepth(d, conn.screen()), ZPixmap, nullptr, &s->info_, w,
                                  h));
    if (!s->img_) return nullptr;
    size_t size = static_cast<size_t>(s->img_->bytes_per_line) * h;
    s->info_.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (s->info_.shmid < 0) return nullptr;
    void* addr = shmat(s->info_.shmid, nullptr, 0);
    // Marked for removal at once: the segment then disappears with its last user, even if this
    // process dies.
    shmctl(s->info_.shmid, IPC_RMID, nullptr);
    if (addr == reinterpret_cast<void*>(-1)) return nullptr;
    s->info_.shmaddr = s->img_->data = static_cast<char*>(addr);
    s->info_.readOnly = False;
    x11::ErrorTrap trap(d);
    // Refused by servers on other hosts; the error arrives asynchronously, hence the trap.
    if (!XShmAttach(d, &s->info_) || trap.failed()) return nullptr;
    s->attached_ = true;
    return s;
  }

  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;
  ~ShmImage() {
    if (attached_) {
      XShmDetach(dpy_, &info_);
      XSync(dpy_, False);
    }
    if (img_) img_->data = nullptr;  // the segment is not XDestroyImage's to free
    img_.reset();
    if (info_.shmaddr) shmdt(info_.shmaddr);
  }

  XImage* image() const { return img_.get(); }
  uint8_t* data() const { return reinterpret_cast<uint8_t*>(info_.shmaddr); }

 private:
  explicit ShmImage(Display* dpy) : dpy_(dpy) {
    info_.shmid = -1;
    info_.shmaddr = nullptr;
  }

  Display* dpy_;
  XShmSegmentInfo info_{};
  ImagePtr img_;
  bool attached_ = false;
};

// Tells when the screen changed: DAMAGE on the root window, reported once each time the damage
// turns non-empty (the capturer subtracts it as each capture begins, so at most one report
// arrives per capture however much is drawn), and raw pointer motion, since the pointer is drawn
// into the picture and moving it damages nothing.
//
// The reports are read by a thread of its own on a connection of its own, blocked in poll() on
// that connection and an eventfd. Waiting for events on the shared connection would hold Xlib's
// lock of it for the whole wait and stall the desk loop's captures and input behind it; and the
// desk loop keeps its single wait: the thread only raises the flag, whose notify function wakes
// that wait.
class ChangeWatcher {
 public:
  // Null when the server lacks DAMAGE or XInput 2 or a second connection cannot be opened.
  static std::unique_ptr<ChangeWatcher> start(const x11::Connection& shared) {
    const x11::Extensions& ext = shared.extensions();
    if (!ext.damage || !ext.xinput2) return nullptr;
    auto conn = x11::Connection::open(DisplayString(shared.get()));
    if (!conn || !conn->extensions().damage || !conn->extensions().xinput2) return nullptr;
    std::unique_ptr<ChangeWatcher> w(new ChangeWatcher(std::move(conn)));
    if (w->wakeFd_ < 0) return nullptr;
    Display* d = w->conn_->get();
    w->damage_ = XDamageCreate(d, w->conn_->root(), XDamageReportNonEmpty);
    unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(mask, XI_RawMotion);
    XIEventMask events{XIAllMasterDevices, static_cast<int>(sizeof mask), mask};
    XISelectEvents(d, w->conn_->root(), &events, 1);
    // The damage object must exist before the capturer's connection names it.
    x11::ErrorTrap trap(d);
    if (!w->damage_ || trap.failed()) return nullptr;
    // A new damage object starts with its whole window damaged; the flag starts raised anyway,
    // and a report of that arriving after the first capture would only cost a second one.
    XDamageSubtract(d, w->damage_, None, None);
    XSync(d, True);
    ChangeWatcher* self = w.get();
    w->thread_ = std::jthread([self](std::stop_token st) { self->run(st); });
    return w;
  }

  ChangeWatcher(const ChangeWatcher&) = delete;
  ChangeWatcher& operator=(const ChangeWatcher&) = delete;
  ~ChangeWatcher() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    // Closing the connection frees the damage object with it.
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }

  Damage damage() const { return damage_; }
  ChangeFlag& flag() { return flag_; }

 private:
  explicit ChangeWatcher(std::unique_ptr<x11::Connection> conn)
      : conn_(std::move(conn)), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void run(std::stop_token st) {
    Display* d = conn_->get();
    const int damageNotify = conn_->extensions().damageEventBase + XDamageNotify;
    const int xinput = conn_->extensions().xinputOpcode;
    std::stop_callback onStop(st, [this] {
      uint64_t one = 1;
      ssize_t n = write(wakeFd_, &one, sizeof one);
      (void)n;
    });
    while (!st.stop_requested()) {
      bool changed = false;
      while (XPending(d)) {
        XEvent ev;
        XNextEvent(d, &ev);
        // Raw motion is the only input event selected; its data is never fetched.
        changed = changed || ev.type == damageNotify ||
                  (ev.type == GenericEvent && ev.xcookie.extension == xinput);
      }
      if (changed) flag_.raise();
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      poll(fds, 2, -1);
      uint64_t count = 0;
      while (read(wakeFd_, &count, sizeof count) > 0) {
      }
    }
  }

  std::unique_ptr<x11::Connection> conn_;
  int wakeFd_;
  Damage damage_ = 0;
  ChangeFlag flag_;
  std::jthread thread_;
};

// Desk loop thread only (one thread at a time).
class X11Capturer final : public Capturer {
 public:
  X11Capturer(std::shared_ptr<x11::Connection> conn, int x, int y, int w, int h, bool useShm,
              bool watchChanges)
      : conn_(std::move(conn)), x_(x), y_(y), w_(w), h_(h) {
    if (useShm && conn_->extensions().shm) {
      shm_ = ShmImage::create(*conn_, w, h);
      if (!shm_)
        base::logLine(
            "Fernsteuerung: MIT-SHM nicht nutzbar, Bildschirm wird mit XGetImage kopiert");
    }
    if (shm_ && isBgrx(*shm_->image()) && shm_->image()->bytes_per_line == 4 * w) {
      buf_ = shm_->data();
    } else {
      own_.assign(4 * static_cast<size_t>(w) * h, 0);
      buf_ = own_.data();
    }
    if (watchChanges) {
      watcher_ = ChangeWatcher::start(*conn_);
      if (watcher_) parts_ = XFixesCreateRegion(conn_->get(), nullptr, 0);
    }
  }

  ~X11Capturer() override { close(); }

  int x() const override { return x_; }
  int y() const override { return y_; }
  int width() const override { return w_; }
  int height() const override { return h_; }
  CaptureGeometry geometry() const override { return {double(x_), double(y_), 1.0}; }

  base::Result<const uint8_t*> capture() override {
    Display* d = conn_->get();
    if (!buf_) return base::Error(kCaptureFailed);  // closed
    if (watcher_) {
      // Cleared before the picture is taken and subtracted on this connection ahead of the image
      // request, so any change the picture misses is reported afresh.
      watcher_->flag().clear();
      XDamageSubtract(d, watcher_->damage(), None, parts_);
    }
    if (shm_) {
      // A failure (the screen shrank below our rectangle) comes back in the reply, so no trap.
      if (!XShmGetImage(d, conn_->root(), shm_->image(), x_, y_, AllPlanes)) {
        return base::Error(kCaptureFailed);
      }
      if (buf_ != shm_->data()) convertImage(*shm_->image(), buf_, w_, h_);
    } else {
      ImagePtr img(XGetImage(d, conn_->root(), x_, y_, w_, h_, AllPlanes, ZPixmap));
      if (!img) return base::Error(kCaptureFailed);
      convertImage(*img, buf_, w_, h_);
    }
    if (watcher_) fetchDamage();
    drawCursor();
    return static_cast<const uint8_t*>(buf_);
  }

  void close() override {
    watcher_.reset();
    if (parts_) XFixesDestroyRegion(conn_->get(), parts_);
    parts_ = 0;
    shm_.reset();
    own_ = {};
    buf_ = nullptr;
  }

  ChangeSignal* changeSignal() override { return watcher_ ? &watcher_->flag() : nullptr; }

  bool watching() const { return watcher_ != nullptr; }
  const std::vector<DamageBox>& damaged() const { return damaged_; }

 private:
  // The damage the last subtraction took, clipped to this capturer's rectangle.
  void fetchDamage() {
    damaged_.clear();
    int n = 0;
    XPtr<XRectangle> rects(XFixesFetchRegion(conn_->get(), parts_, &n));
    for (int i = 0; rects && i < n; ++i) {
      const XRectangle& r = rects.get()[i];
      const int x0 = std::max<int>(r.x, x_), y0 = std::max<int>(r.y, y_);
      const int x1 = std::min(r.x + r.width, x_ + w_), y1 = std::min(r.y + r.height, y_ + h_);
      if (x0 < x1 && y0 < y1) damaged_.push_back({x0 - x_, y0 - y_, x1 - x0, y1 - y0});
    }
  }

  void drawCursor() {
    Window rootRet = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    // False: the pointer is on another screen of this display, so not in this picture.
    if (!XQueryPointer(conn_->get(), conn_->root(), &rootRet, &child, &rx, &ry, &wx, &wy, &mask)) {
      return;
    }
    drawCursorPattern(buf_, w_, h_, rx - x_, ry - y_, 1);
  }

  std::shared_ptr<x11::Connection> conn_;
  const int x_, y_, w_, h_;
  std::unique_ptr<ShmImage> shm_;
  std::vector<uint8_t> own_;
  uint8_t* buf_ = nullptr;
  std::unique_ptr<ChangeWatcher> watcher_;
  XserverRegion parts_ = 0;  // on conn_: receives what each subtraction took
  std::vector<DamageBox> damaged_;
};

}  // namespace

std::optional<std::vector<DamageBox>> damagedAtLastCapture(const Capturer& capturer) {
  auto* x = dynamic_cast<const X11Capturer*>(&capturer);
  if (!x || !x->watching()) return std::nullopt;
  return x->damaged();
}

base::Result<std::unique_ptr<Capturer>> newX11Capturer(std::shared_ptr<x11::Connection> conn, int x,
                                                       int y, int w, int h, bool useShm,
                                                       bool watchChanges) {
  if (w < 1 || h < 1) return base::Error("ungültige Bildschirmgröße");
  auto [rw, rh] = conn->rootSize();
  // X refuses to copy beyond the root window; such a rectangle is a monitor that went away.
  if (x < 0 || y < 0 || static_cast<long>(x) + w > rw || static_cast<long>(y) + h > rh) {
    return base::Error("Bildschirm nicht gefunden");
  }
  return std::unique_ptr<Capturer>(
      new X11Capturer(std::move(conn), x, y, w, h, useShm, watchChanges));
}

}  // namespace remote::x11
