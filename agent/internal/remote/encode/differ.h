// Change detection between successive frames.
//
// Frame buffers here are BGRX: W x H pixels of 4 bytes (blue, green, red, an uninterpreted
// fourth byte), rows top to bottom with a pitch of exactly 4*W bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace remote {

// In frame pixels; Min inclusive, Max exclusive.
struct Rect {
  int minX = 0;
  int minY = 0;
  int maxX = 0;
  int maxY = 0;
  bool operator==(const Rect&) const = default;
};

// Compares each frame with the previous one it reported on, in 64 x 64 tiles. One per capturer,
// sized like it; used by one thread at a time (the desk loop's). Keeps a copy of the last
// reported frame, allocated at the first call and reused afterwards.
class Differ {
 public:
  static constexpr int kTile = 64;

  // w, h in pixels, both at least 1.
  Differ(int w, int h);

  // The changed rectangles of `frame` (exactly 4*w*h bytes, read and copied, not kept):
  // - the whole frame when `force` is set, on the first call, or when more than 60 % of the
  //   tiles changed;
  // - empty when nothing changed (the stored copy is then left alone);
  // - otherwise whole changed tiles (clipped to the frame), joined into horizontal runs and
  //   runs of equal extent in consecutive tile rows, ordered by top edge, then left edge.
  std::vector<Rect> changed(const uint8_t* frame, bool force);

  int width() const { return w_; }
  int height() const { return h_; }

 private:
  int w_, h_;
  int cols_, rows_;
  std::vector<uint8_t> prev_;
  std::vector<uint8_t> flags_;  // ty*cols + tx; sized once
};

std::unique_ptr<Differ> newDiffer(int w, int h);

}  // namespace remote
