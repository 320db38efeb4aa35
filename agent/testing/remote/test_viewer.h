// The technician's side as tests see it: decodes frame messages completely (header, records,
// every JPEG tile) and paints them onto a canvas that can be compared with a source picture.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "remote/encode/differ.h"
#include "remote/protocol/protocol.h"

namespace remote {

struct DecodedTile {
  Rect r;
  std::vector<uint8_t> rgb;  // (MaxX-MinX) x (MaxY-MinY) pixels, 3 bytes each
};

struct DecodedFrame {
  uint32_t number = 0;
  int w = 0;
  int h = 0;
  std::vector<DecodedTile> tiles;
  bool complete() const { return tiles.size() == 1 && tiles[0].r == Rect{0, 0, w, h}; }
};

// Checks the layout to the byte (kind 2, lengths adding up to the message's end, tiles inside
// the frame) and decodes every tile; an error names what is wrong.
[[nodiscard]] base::Result<DecodedFrame> decodeFrameMessage(const Message& msg);

// A canvas the size of the last frame; one thread.
class TestViewer {
 public:
  // Decodes and paints `msg`. A frame of a new size starts a black canvas.
  [[nodiscard]] base::Result<DecodedFrame> apply(const Message& msg);
  // Mean absolute difference per channel between the canvas and a BGRX picture of the same size
  // (inside `r` when given); a large value when the sizes differ.
  double meanError(const uint8_t* bgrx, int w, int h) const;
  double meanError(const uint8_t* bgrx, int w, int h, Rect r) const;

 private:
  int w_ = 0, h_ = 0;
  std::vector<uint8_t> rgb_;
};

}  // namespace remote
