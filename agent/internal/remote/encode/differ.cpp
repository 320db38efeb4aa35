#include "remote/encode/differ.h"

#include <algorithm>
#include <cstring>

namespace remote {
namespace {

constexpr size_t kTileBytes = size_t(Differ::kTile) * 4;

// Equality of one row of a full-width tile. Inlined with its fixed length so that the compiler
// unrolls it into wide loads; a memcmp call per 256 bytes costs a third of the whole pass.
inline bool sameTileRow(const uint8_t* a, const uint8_t* b) {
  uint64_t acc = 0;
  for (size_t i = 0; i < kTileBytes; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    acc |= x ^ y;
  }
  return acc == 0;
}

}  // namespace

Differ::Differ(int w, int h)
    : w_(std::max(w, 0)),
      h_(std::max(h, 0)),
      cols_((w_ + kTile - 1) / kTile),
      rows_((h_ + kTile - 1) / kTile),
      flags_(size_t(cols_) * size_t(rows_)) {}

std::unique_ptr<Differ> newDiffer(int w, int h) {
  return std::make_unique<Differ>(w, h);
}

std::vector<Rect> Differ::changed(const uint8_t* frame, bool force) {
  const size_t pitch = size_t(w_) * 4;
  const size_t size = pitch * size_t(h_);
  const Rect full{0, 0, w_, h_};
  if (!frame) return {};

  if (prev_.empty() || force) {
    // assign() reuses the storage once it exists, so the copy is allocated only once.
    prev_.assign(frame, frame + size);
    return {full};
  }

  std::fill(flags_.begin(), flags_.end(), uint8_t(0));
  size_t n = 0;
  for (int ty = 0; ty < rows_; ty++) {
    uint8_t* flag = flags_.data() + size_t(ty) * cols_;
    int open = cols_;
    const int y0 = ty * kTile, y1 = std::min(h_, y0 + kTile);
    // Rows have no gap between them, so a tile row is one block in both frames: the library's
    // compare runs through an unchanged one at memory speed, and its tiles are looked at only
    // when it differs.
    const size_t band = size_t(y0) * pitch;
    if (std::memcmp(frame + band, prev_.data() + band, size_t(y1 - y0) * pitch) == 0) continue;
    // Each tile is compared row by row from its top and dropped at its first differing row. The
    // rows of the tile row are visited top to bottom across all its tiles, so both frames are
    // read front to back like one long comparison.
    for (int y = y0; y < y1 && open > 0; y++) {
      const size_t row = size_t(y) * pitch;
      for (int tx = 0; tx < cols_; tx++) {
        if (flag[tx]) continue;
        const size_t x0 = size_t(tx) * kTile * 4;
        const size_t len = std::min(pitch - x0, kTileBytes);
        const uint8_t *a = frame + row + x0, *b = prev_.data() + row + x0;
        const bool same = len == kTileBytes ? sameTileRow(a, b) : std::memcmp(a, b, len) == 0;
        if (!same) {
          flag[tx] = 1;
          open--;
          n++;
        }
      }
    }
  }
  if (n == 0) return {};

  std::memcpy(prev_.data(), frame, size);
  if (10 * n > 6 * flags_.size()) return {full};

  std::vector<Rect> out;
  for (int ty = 0; ty < rows_; ty++) {
    const uint8_t* row = flags_.data() + size_t(ty) * cols_;
    for (int tx = 0; tx < cols_;) {
      if (!row[tx]) {
        tx++;
        continue;
      }
      int g = tx;
      while (g + 1 < cols_ && row[g + 1]) g++;
      const Rect r{tx * kTile, ty * kTile, std::min(w_, (g + 1) * kTile),
                   std::min(h_, (ty + 1) * kTile)};
      // Join only with the run directly above of the same extent; the walk stops at the first
      // entry that ends above this row, so an older entry is never stretched over a gap.
      bool joined = false;
      for (auto e = out.rbegin(); e != out.rend(); ++e) {
        if (e->maxY == r.minY && e->minX == r.minX && e->maxX == r.maxX) {
          e->maxY = r.maxY;
          joined = true;
          break;
        }
        if (e->maxY < r.minY) break;
      }
      if (!joined) out.push_back(r);
      tx = g + 1;
    }
  }
  return out;
}

}  // namespace remote
