/*
 * Turns one serialized frame message into pixels and keeps an RGB canvas of what a viewer would
 * show. decodeFrameMessage walks the tile records with one cursor and returns a fully decoded
 * frame or an error, so apply touches the canvas only after the whole message has passed. The
 * canvas keeps its pixels between calls, and the meanError overloads compare it with a source
 * picture.
 */
#include "testing/remote/test_viewer.h"

#include <turbojpeg.h>

#include <cstdlib>
#include <memory>

#include "base/format.h"

namespace remote {
namespace {

struct TjDestroy {
  void operator()(void* h) const { tjDestroy(h); }
};

}  // namespace

base::Result<DecodedFrame> decodeFrameMessage(const Message& msg) {
  if (msg.size() < kFrameHeaderSize) return base::Error("shorter than the header");
  if (msg[0] != kind::kFrame) return base::Error(base::format("kind %d", int(msg[0])));
  DecodedFrame f;
  f.number = le::get32(&msg[1]);
  f.w = le::get16(&msg[5]);
  f.h = le::get16(&msg[7]);
  const size_t n = le::get16(&msg[9]);
  std::unique_ptr<void, TjDestroy> tj(tjInitDecompress());
  size_t pos = kFrameHeaderSize;
  for (size_t i = 0; i < n; ++i) {
    // pos stays at or below msg.size() throughout, so this unsigned subtraction cannot wrap.
    if (msg.size() - pos < kTileRecordSize) return base::Error(base::format("record %d cut", i));
    const uint8_t* r = &msg[pos];
    DecodedTile t;
    t.r.minX = le::get16(r);
    t.r.minY = le::get16(r + 2);
    t.r.maxX = t.r.minX + le::get16(r + 4);
    t.r.maxY = t.r.minY + le::get16(r + 6);
    const size_t len = le::get32(r + 8);
    pos += kTileRecordSize;
    if (msg.size() - pos < len) return base::Error(base::format("tile %d cut", i));
    // Maxima are exclusive: a tile at x 1216 that is 64 wide has maxX 1280 and just fits a frame
    // 1280 wide. Empty tiles are refused as well.
    if (t.r.maxX > f.w || t.r.maxY > f.h || t.r.maxX <= t.r.minX || t.r.maxY <= t.r.minY) {
      return base::Error(base::format("tile %d outside the frame", i));
    }
    int jw = 0, jh = 0, sub = 0, cs = 0;
    if (tjDecompressHeader3(tj.get(), &msg[pos], len, &jw, &jh, &sub, &cs) != 0) {
      return base::Error(base::format("tile %d: %s", i, tjGetErrorStr2(tj.get())));
    }
    // apply derives its row length from the rectangle, so the JPEG's own size has to agree with
    // it.
    if (jw != t.r.maxX - t.r.minX || jh != t.r.maxY - t.r.minY) {
      return base::Error(base::format("tile %d is %dx%d", i, jw, jh));
    }
    t.rgb.resize(size_t(jw) * size_t(jh) * 3);
    if (tjDecompress2(tj.get(), &msg[pos], len, t.rgb.data(), jw, 0, jh, TJPF_RGB, 0) != 0) {
      return base::Error(base::format("tile %d: %s", i, tjGetErrorStr2(tj.get())));
    }
    pos += len;
    f.tiles.push_back(std::move(t));
  }
  if (pos != msg.size()) return base::Error("bytes after the last tile");
  return f;
}

base::Result<DecodedFrame> TestViewer::apply(const Message& msg) {
  auto f = decodeFrameMessage(msg);
  if (!f) return f;
  // With an unchanged size the old pixels stay, so a frame may carry just the tiles that changed.
  if (f->w != w_ || f->h != h_) {
    w_ = f->w;
    h_ = f->h;
    rgb_.assign(size_t(w_) * size_t(h_) * 3, 0);
  }
  for (const auto& t : f->tiles) {
    const int tw = t.r.maxX - t.r.minX;
    for (int y = t.r.minY; y < t.r.maxY; ++y) {
      // On a canvas 100 wide, row 2 of a tile with minX 10 starts at byte (2 * 100 + 10) * 3 =
      // 630.
      std::copy_n(&t.rgb[size_t(y - t.r.minY) * size_t(tw) * 3], size_t(tw) * 3,
                  &rgb_[(size_t(y) * size_t(w_) + size_t(t.r.minX)) * 3]);
    }
  }
  return f;
}

double TestViewer::meanError(const uint8_t* bgrx, int w, int h) const {
  return meanError(bgrx, w, h, Rect{0, 0, w, h});
}

double TestViewer::meanError(const uint8_t* bgrx, int w, int h, Rect r) const {
  // 1e9 is far above 255, the largest possible mean, and the early return keeps an empty rectangle
  // from dividing by zero.
  if (w != w_ || h != h_ || r.maxX <= r.minX || r.maxY <= r.minY) return 1e9;
  uint64_t sum = 0;
  for (int y = r.minY; y < r.maxY; ++y) {
    for (int x = r.minX; x < r.maxX; ++x) {
      const uint8_t* s = bgrx + (size_t(y) * size_t(w) + size_t(x)) * 4;
      const uint8_t* d = &rgb_[(size_t(y) * size_t(w) + size_t(x)) * 3];
      // The canvas stores R, G, B and the source B, G, R, X, so index 0 pairs with 2; the fourth
      // source byte is ignored.
      sum += std::abs(int(d[0]) - s[2]) + std::abs(int(d[1]) - s[1]) + std::abs(int(d[2]) - s[0]);
    }
  }
  return double(sum) / (3.0 * double(r.maxX - r.minX) * double(r.maxY - r.minY));
}

}  // namespace remote
