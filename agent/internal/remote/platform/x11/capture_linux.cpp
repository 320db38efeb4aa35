// Screen capture on X11. With MIT-SHM the server writes the picture straight into a shared
// segment that is itself the frame buffer whenever the server's pixel layout is already BGRX
// (24/32-bit TrueColor on a little-endian server, the usual case), so a capture costs the
// server's copy and nothing else. Other layouts and servers without usable SHM (a remote X
// server) are converted into a frame buffer of our own.
#include "remote/platform/x11/capture_linux.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>

#include "base/log.h"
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

// Desk loop thread only (one thread at a time).
class X11Capturer final : public Capturer {
 public:
  X11Capturer(std::shared_ptr<x11::Connection> conn, int x, int y, int w, int h, bool useShm)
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
  }

  int x() const override { return x_; }
  int y() const override { return y_; }
  int width() const override { return w_; }
  int height() const override { return h_; }
  CaptureGeometry geometry() const override { return {double(x_), double(y_), 1.0}; }

  base::Result<const uint8_t*> capture() override {
    Display* d = conn_->get();
    if (!buf_) return base::Error(kCaptureFailed);  // closed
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
    drawCursor();
    return static_cast<const uint8_t*>(buf_);
  }

  void close() override {
    shm_.reset();
    own_ = {};
    buf_ = nullptr;
  }

 private:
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
};

}  // namespace

base::Result<std::unique_ptr<Capturer>> newX11Capturer(std::shared_ptr<x11::Connection> conn, int x,
                                                       int y, int w, int h, bool useShm) {
  if (w < 1 || h < 1) return base::Error("ungültige Bildschirmgröße");
  auto [rw, rh] = conn->rootSize();
  // X refuses to copy beyond the root window; such a rectangle is a monitor that went away.
  if (x < 0 || y < 0 || static_cast<long>(x) + w > rw || static_cast<long>(y) + h > rh) {
    return base::Error("Bildschirm nicht gefunden");
  }
  return std::unique_ptr<Capturer>(new X11Capturer(std::move(conn), x, y, w, h, useShm));
}

}  // namespace remote::x11
