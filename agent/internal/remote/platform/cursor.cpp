/*
 * Paints the pointer cell by cell straight into the frame, testing each pixel against the frame's
 * edges on its own.
 */
#include "remote/platform/cursor.h"

namespace remote {
namespace {

constexpr const char* kPattern[17] = {
    "X",        "XX",       "X.X",       "X..X",       "X...X",       "X....X",
    "X.....X",  "X......X", "X.......X", "X........X", "X.....XXXXX", "X..X..X",
    "X.X X..X", "XX  X..X", "X    X..X", "     X..X",  "      XX",
};

}  // namespace

void drawCursorPattern(uint8_t* buf, int w, int h, int px, int py, int cell) {
  if (cell < 1) cell = 1;
  for (int i = 0; i < 17; ++i) {
    for (int j = 0; kPattern[i][j] != '\0'; ++j) {
      char c = kPattern[i][j];
      // Blanks inside a row are left out, so the picture shows through.
      if (c != 'X' && c != '.') continue;
      uint8_t v = c == 'X' ? 0 : 255;
      for (int dy = 0; dy < cell; ++dy) {
        // Worked out in 64 bits, so a position near the limits of int cannot overflow. With py 100
        // and cell 2, row 16 covers frame rows 132 and 133.
        long long y = static_cast<long long>(py) + static_cast<long long>(cell) * i + dy;
        if (y < 0 || y >= h) continue;
        for (int dx = 0; dx < cell; ++dx) {
          long long x = static_cast<long long>(px) + static_cast<long long>(cell) * j + dx;
          if (x < 0 || x >= w) continue;
          uint8_t* p = buf + 4 * (y * w + x);
          p[0] = p[1] = p[2] = v;
        }
      }
    }
  }
}

}  // namespace remote
