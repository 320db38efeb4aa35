/*
 * Captures a display by asking CoreGraphics for a whole image per frame, and chooses between this
 * and the stream capturer. capture() copies the image into a buffer the capturer keeps, reordering
 * bytes where the source layout needs it, and then has FrameOverlay paint the pointer and the
 * permission banner on top. The overlay works in two steps: look() reads the current state, and
 * draw() turns it into pixels, while areas() gives the rectangles the same state covers. The
 * returned frame pointer leads into the capturer's own buffer, so the next capture overwrites it.
 */
#include "remote/platform/darwin/capture_darwin.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/log.h"

#include "remote/platform/cursor.h"
#include "remote/platform/darwin/displays_darwin.h"
#include "remote/platform/darwin/font7x13.h"
#include "remote/platform/darwin/permissions_darwin.h"
#include "remote/platform/darwin/stream_darwin.h"

namespace remote::darwin {
namespace {

static_assert(std::endian::native == std::endian::little, "pixel words are read little-endian");

constexpr auto kPermCheckInterval = std::chrono::seconds(2);
constexpr int kHintLineHeight = 18;
// At four bytes a pixel, the largest frame takes 2^30 bytes, one GiB.
constexpr int64_t kMaxFramePixels = int64_t(1) << 28;  // 16384 x 16384

// Releases a CoreGraphics image or a CoreFoundation object on every way out.
class Owned {
 public:
  Owned(Ref ref, void (*release)(Ref)) : ref_(ref), release_(release) {}
  // A copy would release the same object twice.
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    // A null ref is allowed, so the result of a failed call can be wrapped first and tested
    // afterwards.
    if (ref_) release_(ref_);
  }
  Ref get() const { return ref_; }

 private:
  Ref ref_;
  void (*release_)(Ref);
};

// Where the frame's blue, green and red come from in a source pixel; the fourth byte becomes 255.
enum class Layout { kStraight, kSrc123, kSrc321, kSrc210 };

// The low five bits say where CoreGraphics puts alpha (2, 4 and 6 mean first), bits 12 to 14 give
// the byte order (2 means 32-bit little-endian). 0x2002 thus gives kStraight: alpha first in a
// little-endian word lies in memory as blue, green, red, alpha. Orders other than 2 are read as
// big-endian.
Layout layoutOf(uint32_t info) {
  const uint32_t alpha = info & 31;
  const uint32_t order = (info >> 12) & 7;
  const bool alphaFirst = alpha == 2 || alpha == 4 || alpha == 6;
  if (order == 2) return alphaFirst ? Layout::kStraight : Layout::kSrc123;
  return alphaFirst ? Layout::kSrc321 : Layout::kSrc210;
}

// One pixel's byte moves, done on a 32-bit word (little-endian host): shifts and masks, which
// compilers turn into vector code on every x86 (a vector byte swap needs an instruction the
// baseline lacks); the fourth byte is set anyway.
template <Layout L>
inline uint32_t convertPixel(uint32_t w) {
  // The digits in a layout's name are the source bytes of blue, green and red. kStraight must not
  // come here: it would fall into the last branch and have red and blue swapped.
  if constexpr (L == Layout::kSrc123) {
    w = w >> 8;
  } else if constexpr (L == Layout::kSrc321) {
    w = ((w & 0xFF00u) << 8) | ((w >> 8) & 0xFF00u) | (w >> 24);
  } else {
    // Source bytes 10 20 30 40 (hex) read as 0x40302010 and become 0xFF102030, which is stored as
    // 30 20 10 FF.
    w = ((w & 0xFFu) << 16) | (w & 0xFF00u) | ((w >> 16) & 0xFFu);
  }
  return w | 0xFF000000u;
}

// One pass over a row, in blocks of a fixed size so that the block vectorizes without the loop
// having to.
template <Layout L>
void convertRow(uint8_t* dst, const uint8_t* src, size_t pixels) {
  constexpr size_t kBlock = 8;
  size_t i = 0;
  for (; i + kBlock <= pixels; i += kBlock) {
    uint32_t w[kBlock];
    // memcpy instead of a cast, as the source bytes need not be aligned for 32-bit reads.
    std::memcpy(w, src + 4 * i, sizeof w);
    for (auto& p : w) p = convertPixel<L>(p);
    std::memcpy(dst + 4 * i, w, sizeof w);
  }
  // The rest that fills no block: 1366 pixels are 170 blocks and 6 single pixels.
  for (; i < pixels; ++i) {
    uint32_t w;
    std::memcpy(&w, src + 4 * i, 4);
    w = convertPixel<L>(w);
    std::memcpy(dst + 4 * i, &w, 4);
  }
}

// The layout is a template parameter so that it is decided once per frame and not per pixel.
// Source rows may be padded, so they advance by bpr, while frame rows advance by 4 * frameW. Rows
// the data does not hold keep what buf had.
template <Layout L>
void copyRows(uint8_t* buf, size_t frameW, std::span<const uint8_t> bytes, size_t bpr, size_t cw,
              size_t ch) {
  const size_t need = 4 * cw;
  for (size_t y = 0; y < ch; ++y) {
    // Stop at the first row the data does not fully hold (also when y*bpr would overflow).
    if (bpr != 0 && y > bytes.size() / bpr) break;
    const size_t start = y * bpr;
    // Written as a subtraction because start + need could wrap around; the first test keeps the
    // subtraction from going below zero.
    if (start > bytes.size() || bytes.size() - start < need) break;
    uint8_t* dst = buf + 4 * y * frameW;
    if constexpr (L == Layout::kStraight) {
      // Already in frame order, so the row is copied whole, fourth byte included.
      std::memcpy(dst, bytes.data() + start, need);
    } else {
      convertRow<L>(dst, bytes.data() + start, cw);
    }
  }
}

// v with the fraction dropped, or nothing when it cannot be a frame coordinate.
std::optional<int> pixelCoord(double v) {
  // Casting a double beyond int's range is undefined, and 1e9 is well within it. The cast cuts
  // towards zero, so -0.5 becomes 0.
  if (!std::isfinite(v) || std::fabs(v) > 1e9) return std::nullopt;
  return static_cast<int>(v);
}

// Rounds to the nearest whole factor, 1.5 to 2 and 1.25 to 1. The result is at least 1, which the
// divisions by it rely on.
int cellSize(double scale) {
  return std::max(1, truncToInt(scale + 0.5));
}

}  // namespace

// A null pointer or a length of zero or less gives an empty span, on which copyRows stops at its
// first row.
std::span<const uint8_t> bytesAt(const uint8_t* p, long length) {
  if (p == nullptr || length <= 0) return {};
  return {p, static_cast<size_t>(length)};
}

MacCapturer::MacCapturer(Binding& b, base::Clock& clock, int x, int y, int w, int h, uint32_t id,
                         double scale, double ox, double oy)
    : binding_(b),
      x_(x),
      y_(y),
      w_(w),
      h_(h),
      id_(id),
      scale_(scale),
      ox_(ox),
      oy_(oy),
      buf_(static_cast<size_t>(w) * static_cast<size_t>(h) * 4, 0),
      overlay_(b, clock, w, h, scale, ox, oy) {}

base::Status checkFrameSize(int w, int h) {
  // No display comes near the upper bound; it keeps a nonsense size from asking for gigabytes.
  if (w < 1 || h < 1 || static_cast<int64_t>(w) * h > kMaxFramePixels) {
    return base::Error("ungültige Bildschirmgröße");
  }
  return {};
}

// The order matters: the function slots are read only after a successful load, and the size is
// checked before the constructor allocates a buffer from it. The point (x, y) selects the display,
// whose scale and origin the overlay needs.
base::Result<std::unique_ptr<MacCapturer>> MacCapturer::create(Binding& b, base::Clock& clock,
                                                               int x, int y, int w, int h) {
  if (const base::Status& st = b.load(); !st) return st.error();
  if (!b.cg().CGDisplayCreateImage) {
    return base::Error(
        "Bildschirmaufnahme (CGDisplayCreateImage) auf dieser macOS-Version nicht verfügbar");
  }
  if (auto st = checkFrameSize(w, h); !st) return st.error();
  DisplayHit d = displayAt(b, x, y);
  if (!d.found) return base::Error("Bildschirm nicht gefunden");
  return std::unique_ptr<MacCapturer>(
      new MacCapturer(b, clock, x, y, w, h, d.id, d.scale, d.bounds.origin.x, d.bounds.origin.y));
}

base::Result<const uint8_t*> MacCapturer::capture() {
  const CGSlots& cg = binding_.cg();
  Owned img(cg.CGDisplayCreateImage(id_), cg.CGImageRelease);
  if (!img.get()) return base::Error("Bildschirmaufnahme fehlgeschlagen");
  const size_t iw = cg.CGImageGetWidth(img.get());
  const size_t ih = cg.CGImageGetHeight(img.get());
  const size_t bpr = cg.CGImageGetBytesPerRow(img.get());
  const size_t bpp = cg.CGImageGetBitsPerPixel(img.get());
  // The row conversion works on four-byte pixels only.
  if (bpp != 32 || iw == 0 || ih == 0) return base::Error("unerwartetes Bildformat");
  // Declared after img, so the data is released before the image on every way out.
  Owned data(cg.CGDataProviderCopyData(cg.CGImageGetDataProvider(img.get())), cg.CFRelease);
  if (!data.get()) return base::Error("Bilddaten nicht lesbar");
  const auto bytes = bytesAt(cg.CFDataGetBytePtr(data.get()), cg.CFDataGetLength(data.get()));
  const Layout layout = layoutOf(cg.CGImageGetBitmapInfo(img.get()));

  const size_t fw = static_cast<size_t>(w_), fh = static_cast<size_t>(h_);
  const size_t cw = std::min(iw, fw), ch = std::min(ih, fh);
  // An image smaller than the frame leaves a margin that would still show the previous picture, so
  // the buffer is blanked first. A larger image is cropped at the right and bottom.
  if (cw < fw || ch < fh) std::fill(buf_.begin(), buf_.end(), 0);
  switch (layout) {
    case Layout::kStraight:
      copyRows<Layout::kStraight>(buf_.data(), fw, bytes, bpr, cw, ch);
      break;
    case Layout::kSrc123:
      copyRows<Layout::kSrc123>(buf_.data(), fw, bytes, bpr, cw, ch);
      break;
    case Layout::kSrc321:
      copyRows<Layout::kSrc321>(buf_.data(), fw, bytes, bpr, cw, ch);
      break;
    case Layout::kSrc210:
      copyRows<Layout::kSrc210>(buf_.data(), fw, bytes, bpr, cw, ch);
      break;
  }
  // Drawn last, since copying the rows would paint over it.
  overlay_.draw(buf_.data(), overlay_.look());
  return static_cast<const uint8_t*>(buf_.data());
}

FrameOverlay::FrameOverlay(Binding& b, base::Clock& clock, int w, int h, double scale, double ox,
                           double oy)
    : binding_(b), clock_(clock), w_(w), h_(h), scale_(scale), ox_(ox), oy_(oy) {}

FrameOverlay::Look FrameOverlay::look() {
  Look out;
  const CGSlots& cg = binding_.cg();
  // The event is made only to ask where the pointer is.
  if (Ref ev = cg.CGEventCreate(nullptr)) {
    const CgPoint p = cg.CGEventGetLocation(ev);
    cg.CFRelease(ev);
    // From desktop points to frame pixels: with origin -1280 and scale 2, a pointer at -1180 lands
    // on column 200. On another display the result lies outside the frame, and drawing skips it.
    const auto px = pixelCoord((p.x - ox_) * scale_);
    const auto py = pixelCoord((p.y - oy_) * scale_);
    if (px && py) out.pointer = std::pair(*px, *py);
  }
  const auto now = clock_.now();
  // Permissions are asked for on the first look and then only once more than two seconds have
  // passed, so a change can show that much later.
  if (!permChecked_ || now - *permChecked_ > kPermCheckInterval) {
    permChecked_ = now;
    noScreen_ = !screenCaptureAllowed(binding_);
    noInput_ = !inputAllowed(binding_);
  }
  // Bit 0 stands for missing screen permission, bit 1 for missing input permission; 3 means both
  // and needs two lines.
  out.hintKey = (noScreen_ ? 1 : 0) | (noInput_ ? 2 : 0);
  return out;
}

void FrameOverlay::draw(uint8_t* buf, const Look& look) {
  if (look.pointer) {
    drawCursorPattern(buf, w_, h_, look.pointer->first, look.pointer->second, cellSize(scale_));
  }
  if (look.hintKey == 0) return;
  // The banner is rendered only when the key changes; otherwise the stored rows are reused.
  if (look.hintKey != hintKey_) buildHintRows(look.hintKey);
  const size_t rowBytes = 4 * static_cast<size_t>(w_);
  const long long bannerRows = static_cast<long long>(hintRows_.size() / rowBytes);
  const int k = cellSize(scale_);
  for (long long y = 0; y < k * bannerRows && y < h_; ++y) {
    // The stored rows are magnified across but not down, so each is repeated k times: with k = 2,
    // frame rows 0 and 1 both take banner row 0.
    std::memcpy(buf + y * rowBytes, hintRows_.data() + (y / k) * rowBytes, rowBytes);
  }
}

// Has to agree with what draw() paints, so a change to the pattern's size or the banner's height
// belongs in both places.
std::array<FrameOverlay::Area, 2> FrameOverlay::areas(const Look& look) const {
  std::array<Area, 2> out;
  const int n = cellSize(scale_);
  if (look.pointer) {
    // The pattern's extent (remote/platform/cursor.cpp): 11 cells wide, 17 tall.
    const auto clip = [](long long v, int hi) { return int(std::clamp<long long>(v, 0, hi)); };
    const long long px = look.pointer->first, py = look.pointer->second;
    // With cell size 2, a pointer at (100, 50) covers columns 100 to 121 and rows 50 to 83; the
    // far edges are exclusive.
    Area a{clip(px, w_), clip(py, h_), clip(px + 11LL * n, w_), clip(py + 17LL * n, h_)};
    // A pointer wholly outside the frame is clipped to an empty rectangle and reported as no area.
    if (a.x0 < a.x1 && a.y0 < a.y1) out[0] = a;
  }
  if (look.hintKey != 0) {
    const int lines = look.hintKey == 3 ? 2 : 1;
    // The same height as in buildHintRows, magnified: two lines at cell size 2 give 2 * (36 + 8) =
    // 88 rows.
    const long long rows = static_cast<long long>(n) * (kHintLineHeight * lines + 8);
    out[1] = Area{0, 0, w_, static_cast<int>(std::min<long long>(rows, h_))};
  }
  return out;
}

void FrameOverlay::buildHintRows(int key) {
  // Remembered so that draw() can tell whether the stored rows still fit.
  hintKey_ = key;
  const int lines = key == 3 ? 2 : 1;
  std::vector<std::string> texts;
  if (key & 1) texts.emplace_back(kNoScreenHint);
  if (key & 2) texts.emplace_back(kNoInputHint);
  const int bw = w_;
  const int bh = kHintLineHeight * lines + 8;
  // The banner as an RGBA picture, then magnified k times into BGRX frame rows: frame pixel x of
  // banner row r takes banner pixel x / k.
  std::vector<uint8_t> rgba(4 * static_cast<size_t>(bw) * bh);
  for (size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = 185;
    rgba[i + 1] = 28;
    rgba[i + 2] = 28;
    rgba[i + 3] = 255;
  }
  for (int i = 0; i < lines; ++i) {
    drawText(rgba.data(), bw, bh, 10, 17 + kHintLineHeight * i, texts[i], 255, 255, 255, 255);
  }
  const int k = cellSize(scale_);
  const size_t rowBytes = 4 * static_cast<size_t>(w_);
  hintRows_.assign(rowBytes * bh, 0);
  for (int r = 0; r < bh; ++r) {
    uint8_t* dst = hintRows_.data() + r * rowBytes;
    for (int x = 0; x < w_; ++x) {
      // With k = 2, frame columns 0 and 1 both read banner column 0, so only the left half of the
      // banner picture is used.
      const uint8_t* src = rgba.data() + 4 * (static_cast<size_t>(r) * bw + x / k);
      // Red and blue trade places here, as the banner is RGBA and the frame BGRX.
      dst[4 * x] = src[2];
      dst[4 * x + 1] = src[1];
      dst[4 * x + 2] = src[0];
      dst[4 * x + 3] = 255;
    }
  }
}

CaptureChoice captureChoiceFromEnv() {
  const char* v = std::getenv("QUORVANE_CAPTURE");
  // Only the exact value selects single images; unset or anything else means automatic.
  return v && std::string_view(v) == "bild" ? CaptureChoice::kImages : CaptureChoice::kAuto;
}

// A stream that cannot be created is logged and replaced by single images, so the caller sees an
// error only when MacCapturer fails too.
base::Result<std::unique_ptr<Capturer>> newCapturer(Binding& b, base::Clock& clock, int x, int y,
                                                    int w, int h, CaptureChoice choice) {
  if (choice == CaptureChoice::kAuto) {
    auto s = StreamCapturer::create(b, clock, x, y, w, h, kStreamStartLimit);
    if (s) return std::unique_ptr<Capturer>(std::move(*s));
    base::logf("Bildschirmaufnahme: Stream nicht verfügbar (%w), Einzelbilder", s.error());
  }
  auto c = MacCapturer::create(b, clock, x, y, w, h);
  if (!c) return c.error();
  return std::unique_ptr<Capturer>(std::move(*c));
}

}  // namespace remote::darwin
