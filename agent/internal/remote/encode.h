// Change detection between successive frames and encoding of the changed rectangles into the
// frame message (kind 2).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "remote/protocol.h"

namespace remote {

// In frame pixels; Max exclusive.
struct Rect {
  int MinX = 0;
  int MinY = 0;
  int MaxX = 0;
  int MaxY = 0;
  bool operator==(const Rect&) const = default;
};

// Compares each frame with the previous one it reported on, in 64 x 64 tiles. One per capturer;
// used by one thread (the desk loop's).
class Differ {
 public:
  Differ(int w, int h);
  // The changed rectangles of `frame` (BGRX, pitch 4*w): the whole frame when `force` is set,
  // on the first call, or when more than 60 % of the tiles changed; empty when nothing changed.
  std::vector<Rect> Changed(const uint8_t* frame, bool force);

 private:
  int w_, h_;
  std::vector<uint8_t> prev_;
};

std::unique_ptr<Differ> NewDiffer(int w, int h);

// The complete kind-2 message for frame `number`: each rectangle of `pic` (BGRX, pitch 4*w) as a
// JPEG tile at `quality`. Thread-safe; compresses on a persistent worker pool.
Message EncodeFrame(uint32_t number, const uint8_t* pic, int w, int h,
                    const std::vector<Rect>& rects, int quality);

}  // namespace remote
