#include "remote/platform/cursor.h"

#include <gtest/gtest.h>

#include <vector>

namespace remote {
namespace {

struct Frame {
  int w, h;
  std::vector<uint8_t> px;
  Frame(int w, int h) : w(w), h(h), px(static_cast<size_t>(w) * h * 4, 77) {}
  const uint8_t* at(int x, int y) const { return &px[4 * (static_cast<size_t>(y) * w + x)]; }
};

TEST(Cursor, HotSpotAndCellSize) {
  Frame f(400, 200);
  drawCursorPattern(f.px.data(), f.w, f.h, 200, 100, 2);
  EXPECT_EQ(f.at(200, 100)[0], 0);  // row 0 'X'
  EXPECT_EQ(f.at(201, 101)[2], 0);
  EXPECT_EQ(f.at(202, 100)[0], 77);   // row 0 has one cell only
  EXPECT_EQ(f.at(202, 104)[1], 255);  // row 2 col 1 '.'
  EXPECT_EQ(f.at(200, 100)[3], 77);   // fourth byte untouched
  // row 16 "      XX": frame rows 132 and 133, columns 212..215
  EXPECT_EQ(f.at(212, 132)[0], 0);
  EXPECT_EQ(f.at(215, 133)[0], 0);
  EXPECT_EQ(f.at(211, 132)[0], 77);
  EXPECT_EQ(f.at(212, 134)[0], 77);
}

TEST(Cursor, CutAtFrameEdges) {
  Frame f(8, 8);
  drawCursorPattern(f.px.data(), f.w, f.h, -3, -5, 1);
  // row 5 "X....X" lands on frame row 0: columns -3..2 -> visible 0..2 are '.' except col 2 'X'
  EXPECT_EQ(f.at(0, 0)[0], 255);
  EXPECT_EQ(f.at(2, 0)[0], 0);
  Frame g(8, 8);
  drawCursorPattern(g.px.data(), g.w, g.h, 7, 7, 3);
  EXPECT_EQ(g.at(7, 7)[0], 0);
  drawCursorPattern(g.px.data(), g.w, g.h, 100, 100, 1);  // entirely outside: no write
}

}  // namespace
}  // namespace remote
