/*
 * Tests a stateful differ that turns changed pixels into tile rectangles, and an encoder that
 * turns rectangles into one binary message with a JPEG per record. Differ tests hand over a first
 * frame to set the reference, change single bytes and compare the returned rectangles, order
 * included. Encoder tests draw a synthetic picture, encode it, read the bytes back with parse()
 * and measure decoded tiles against the source with tileError(). Others compare exact bytes or
 * vary the worker threads to show that the message does not depend on them.
 */
#include "remote/encode/differ.h"
#include "remote/encode/frame_encoder.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <string>
#include <vector>

namespace remote {
namespace {

using Frame = std::vector<uint8_t>;

Frame blank(int w, int h) {
  return Frame(size_t(w) * h * 4, 0);
}

// Rows are packed without padding: in a frame 1920 wide, pixel (100, 70) starts at byte 4 * (70 *
// 1920 + 100) = 538000. Byte 0 is blue, 1 green, 2 red.
uint8_t* px(Frame& f, int w, int x, int y) {
  return f.data() + 4 * (size_t(y) * w + x);
}

std::string str(const std::vector<Rect>& rs) {
  std::string s;
  for (const auto& r : rs)
    s += "(" + std::to_string(r.minX) + "," + std::to_string(r.minY) + ")-(" +
         std::to_string(r.maxX) + "," + std::to_string(r.maxY) + ") ";
  return s;
}

struct Point {
  int x, y;
};

// A pixel inside tile (tx, ty), away from its first row and column.
Point inTile(int tx, int ty) {
  return {tx * 64 + 5, ty * 64 + 7};
}

TEST(Differ, ChangedTable) {
  struct Case {
    std::string name;
    int w, h;
    std::vector<Point> changed;
    std::vector<Rect> want;
  };
  // Tiles are 64 pixels wide and high, cut off at the frame edge: (1365, 767) lies in column 21,
  // row 11, hence (1344,704)-(1366,768). Neighbours in a row join, and equal runs in adjoining
  // rows join downwards. Six tiles of ten keep their rectangles, seven give the full frame. In the
  // last case row 2 stays apart from the rectangle above it, because (192,0)-(320,64), which ends
  // higher up, comes later in the list and stops the search.
  std::vector<Case> cases = {
      {"one pixel 1920x1080", 1920, 1080, {{100, 70}}, {{64, 64, 128, 128}}},
      {"last pixel of a tile", 1920, 1080, {{127, 127}}, {{64, 64, 128, 128}}},
      {"first row of a tile row below a still one", 1920, 1080, {{0, 64}}, {{0, 64, 64, 128}}},
      {"bottom right corner 1366x768", 1366, 768, {{1365, 767}}, {{1344, 704, 1366, 768}}},
      {"100x50 half the tiles", 100, 50, {{80, 10}}, {{64, 0, 100, 50}}},
      {"100x50 all tiles", 100, 50, {{80, 10}, {10, 40}}, {{0, 0, 100, 50}}},
      {"640x64 six of ten stay rectangles",
       640,
       64,
       {inTile(0, 0), inTile(1, 0), inTile(2, 0), inTile(4, 0), inTile(6, 0), inTile(8, 0)},
       {{0, 0, 192, 64}, {256, 0, 320, 64}, {384, 0, 448, 64}, {512, 0, 576, 64}}},
      {"640x64 seven of ten is the full frame",
       640,
       64,
       {inTile(0, 0), inTile(1, 0), inTile(2, 0), inTile(4, 0), inTile(6, 0), inTile(8, 0),
        inTile(9, 0)},
       {{0, 0, 640, 64}}},
      {"512 columns 2-3 in rows 0-2 join",
       512,
       512,
       {inTile(2, 0), inTile(3, 0), inTile(2, 1), inTile(3, 1), inTile(2, 2), inTile(3, 2)},
       {{128, 0, 256, 192}}},
      {"512 different extents stay apart",
       512,
       512,
       {inTile(0, 0), inTile(1, 0), inTile(2, 0), inTile(0, 1), inTile(1, 1)},
       {{0, 0, 192, 64}, {0, 64, 128, 128}}},
      {"512 backward walk stops at the first entry above",
       512,
       512,
       {inTile(0, 0), inTile(1, 0), inTile(3, 0), inTile(4, 0), inTile(0, 1), inTile(1, 1),
        inTile(0, 2), inTile(1, 2)},
       {{0, 0, 128, 128}, {192, 0, 320, 64}, {0, 128, 128, 192}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Differ d(c.w, c.h);
    Frame f = blank(c.w, c.h);
    // The first call has nothing to compare with, so it reports everything and stores the
    // reference the next call needs.
    ASSERT_EQ(d.changed(f.data(), false), (std::vector<Rect>{{0, 0, c.w, c.h}}));
    for (auto p : c.changed) px(f, c.w, p.x, p.y)[0] ^= 0x80;
    auto got = d.changed(f.data(), false);
    EXPECT_EQ(got, c.want) << str(got);
    EXPECT_TRUE(d.changed(f.data(), false).empty());
  }
}

TEST(Differ, FourthByteAloneCounts) {
  Differ d(1920, 1080);
  Frame f = blank(1920, 1080);
  (void)d.changed(f.data(), false);
  // Column 1919 / 64 = 29 starts at 1856, and it is a full 64 wide since 1920 = 30 * 64. The byte
  // is invisible in the picture but still marks the tile.
  px(f, 1920, 1919, 0)[3] = 1;
  EXPECT_EQ(d.changed(f.data(), false), (std::vector<Rect>{{1856, 0, 1920, 64}}));
}

TEST(Differ, FirstCallAndForceGiveFullFrame) {
  auto d = newDiffer(300, 200);
  Frame f = blank(300, 200);
  const std::vector<Rect> full{{0, 0, 300, 200}};
  EXPECT_EQ(d->changed(f.data(), false), full);
  EXPECT_TRUE(d->changed(f.data(), false).empty());
  EXPECT_EQ(d->changed(f.data(), true), full);
  EXPECT_TRUE(d->changed(f.data(), false).empty());
}

TEST(Differ, ComparesAgainstLastReportedFrame) {
  Differ d(256, 128);
  Frame a = blank(256, 128), b = a;
  px(b, 256, 200, 100)[1] = 9;
  (void)d.changed(a.data(), false);
  const std::vector<Rect> tile{{192, 64, 256, 128}};
  EXPECT_EQ(d.changed(b.data(), false), tile);
  EXPECT_TRUE(d.changed(b.data(), false).empty());
  EXPECT_EQ(d.changed(a.data(), false), tile);  // back to a: the same tile again

  // A forced frame becomes the new reference.
  Frame c = a;
  px(c, 256, 0, 0)[2] = 1;
  EXPECT_EQ(d.changed(c.data(), true), (std::vector<Rect>{{0, 0, 256, 128}}));
  // Had the forced call left `a` as the reference, this would report (0,0)-(64,64).
  EXPECT_TRUE(d.changed(c.data(), false).empty());
}

// --- frame encoder ---

// Smooth in every channel, with a different pattern per channel (a red/blue swap shows) and
// steep enough vertically that a picture shifted by one row misses by far more than JPEG loses.
Frame smooth(int w, int h) {
  Frame f = blank(w, h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      uint8_t* p = px(f, w, x, y);
      // 128 plus or minus 100 stays within 28..228, so the colour conversions to a byte do not
      // wrap.
      p[2] = uint8_t(128 + 100 * std::sin(x / 9.0));             // red
      p[1] = uint8_t(128 + 100 * std::sin(y / 6.0));             // green
      p[0] = uint8_t(128 + 100 * std::cos((x + 2 * y) / 14.0));  // blue
      p[3] = uint8_t(x * 7 + y);                                 // never shown
    }
  return f;
}

struct Tile {
  int x, y, w, h;
  std::vector<uint8_t> jpeg;
};

struct Parsed {
  uint32_t number = 0;
  int w = 0, h = 0;
  std::vector<Tile> tiles;
};

// Walks the message as a viewer would; fails the test on any inconsistency.
Parsed parse(const Message& m) {
  Parsed p;
  // ASSERT macros need a void function, so an EXPECT records the failure and a plain if leaves
  // before reading past the end.
  EXPECT_GE(m.size(), kFrameHeaderSize);
  if (m.size() < kFrameHeaderSize) return p;
  EXPECT_EQ(m[0], kind::kFrame);
  // The little-endian header has 11 bytes: kind at 0, frame number at 1, width at 5, height at 7,
  // tile count at 9.
  p.number = le::get32(&m[1]);
  p.w = le::get16(&m[5]);
  p.h = le::get16(&m[7]);
  size_t n = le::get16(&m[9]);
  size_t off = kFrameHeaderSize;
  for (size_t i = 0; i < n; i++) {
    EXPECT_LE(off + kTileRecordSize, m.size());
    if (off + kTileRecordSize > m.size()) return p;
    // A record is x, y, width and height in 16 bits each, then the JPEG length in 32 bits, 12
    // bytes in all. The fields are read unsigned, so a negative x comes back as a large value.
    Tile t{le::get16(&m[off]),
           le::get16(&m[off + 2]),
           le::get16(&m[off + 4]),
           le::get16(&m[off + 6]),
           {}};
    uint32_t len = le::get32(&m[off + 8]);
    off += kTileRecordSize;
    EXPECT_LE(off + len, m.size());
    if (off + len > m.size()) return p;
    // Copied, because some callers pass a temporary message that is gone once parse() has been
    // used.
    t.jpeg.assign(m.begin() + off, m.begin() + off + len);
    off += len;
    p.tiles.push_back(std::move(t));
  }
  EXPECT_EQ(off, m.size()) << "trailing bytes";
  return p;
}

// Mean absolute error per channel (blue, green, red) of the decoded tile against the source.
std::array<double, 3> tileError(const Tile& t, const Frame& src, int w) {
  tjhandle d = tjInitDecompress();
  int jw = 0, jh = 0, sub = 0, cs = 0;
  EXPECT_EQ(tjDecompressHeader3(d, t.jpeg.data(), t.jpeg.size(), &jw, &jh, &sub, &cs), 0);
  EXPECT_EQ(jw, t.w);
  EXPECT_EQ(jh, t.h);
  EXPECT_EQ(sub, TJSAMP_420);
  std::vector<uint8_t> out(size_t(t.w) * t.h * 4);
  // Pitch 0 means tightly packed rows. BGRX output matches the source layout, so channels compare
  // index by index; the fourth byte is left out below.
  EXPECT_EQ(tjDecompress2(d, t.jpeg.data(), t.jpeg.size(), out.data(), t.w, 0, t.h, TJPF_BGRX, 0),
            0)
      << tjGetErrorStr2(d);
  tjDestroy(d);
  std::array<double, 3> sum{};
  for (int j = 0; j < t.h; j++)
    for (int i = 0; i < t.w; i++)
      for (int c = 0; c < 3; c++)
        sum[c] += std::abs(int(out[4 * (size_t(j) * t.w + i) + c]) -
                           int(src[4 * (size_t(t.y + j) * w + t.x + i) + c]));
  for (auto& s : sum) s /= double(t.w) * t.h;
  return sum;
}

TEST(EncodeFrame, FullFrameHeaderAndRecordBytes) {
  Frame f = smooth(1920, 1080);
  Message m = encodeFrame(1, f.data(), 1920, 1080, {{0, 0, 1920, 1080}}, 70);
  ASSERT_GT(m.size(), 23u);
  EXPECT_EQ(Message(m.begin(), m.begin() + 19),
            (Message{0x02, 0x01, 0x00, 0x00, 0x00, 0x80, 0x07, 0x38, 0x04, 0x01, 0x00,  //
                     0x00, 0x00, 0x00, 0x00, 0x80, 0x07, 0x38, 0x04}));
  // Header 11 plus record 12 puts the JPEG at byte 23, and its length must cover the rest of the
  // message.
  EXPECT_EQ(le::get32(&m[19]), m.size() - 23);
  EXPECT_EQ(m[23], 0xff);  // JPEG start of image
  EXPECT_EQ(m[24], 0xd8);
}

TEST(EncodeFrame, TilesDecodeToTheSourcePixels) {
  const int w = 1366, h = 768;
  Frame f = smooth(w, h);
  const std::vector<Rect> rects{
      {64, 64, 128, 128}, {1344, 0, 1366, 64}, {0, 704, 1366, 768}, {128, 192, 448, 320}};
  Message m = encodeFrame(0x01020304, f.data(), w, h, rects, 95);
  Parsed p = parse(m);
  EXPECT_EQ(p.number, 0x01020304u);
  EXPECT_EQ(p.w, w);
  EXPECT_EQ(p.h, h);
  ASSERT_EQ(p.tiles.size(), rects.size());
  EXPECT_EQ(Message(m.begin() + 11, m.begin() + 19),
            (Message{0x40, 0x00, 0x40, 0x00, 0x40, 0x00, 0x40, 0x00}));
  for (size_t i = 0; i < rects.size(); i++) {
    SCOPED_TRACE(i);
    const Tile& t = p.tiles[i];
    EXPECT_EQ((Rect{t.x, t.y, t.x + t.w, t.y + t.h}), rects[i]);
    auto err = tileError(t, f, w);
    for (double e : err) EXPECT_LT(e, 3.0);
  }
  // 1366 - 1344 = 22, a width that is no multiple of the 16-pixel JPEG block at 4:2:0.
  EXPECT_EQ(p.tiles[1].w, 22);
}

TEST(EncodeFrame, ToleranceCatchesShiftedAndSwappedPictures) {
  // The check above is only worth something if a wrong picture fails it.
  const int w = 256, h = 128;
  Frame f = smooth(w, h);
  Message m = encodeFrame(1, f.data(), w, h, {{64, 32, 192, 96}}, 95);
  Tile t = parse(m).tiles.at(0);
  t.y += 1;  // compare against the row below
  auto shifted = tileError(t, f, w);
  // Green depends on y alone and changes by up to 100 / 6 = 16.7 per row, about 10.6 on average,
  // well over the limit.
  EXPECT_GT(shifted[1], 3.0);
  t.y -= 1;
  Frame swapped = f;
  // Swapping the source has the same effect as a decoder with red and blue exchanged; green is
  // untouched and therefore not looked at.
  for (size_t i = 0; i < swapped.size(); i += 4) std::swap(swapped[i], swapped[i + 2]);
  auto sw = tileError(t, swapped, w);
  EXPECT_GT(std::max(sw[0], sw[2]), 3.0);
}

TEST(EncodeFrame, RecordsFollowListOrderWhenLastTileFinishesFirst) {
  std::latch lastDone(1);
  std::mutex mu;
  std::vector<size_t> finished;
  FrameEncoder::Options opts;
  // At least two are needed: a lone worker would take tile 0 first and wait for a tile it could
  // then never reach.
  opts.workers = 3;
  opts.tileDone = [&](size_t i) {
    // Waits before taking the lock, or tile 2 could not record itself and release the latch.
    if (i == 0) lastDone.wait();
    std::lock_guard lock(mu);
    finished.push_back(i);
    if (i == 2) lastDone.count_down();
  };
  // Declared after what the callback captures, so its threads are joined before those objects go.
  FrameEncoder enc(opts);
  const int w = 1024, h = 512;
  Frame f = smooth(w, h);
  const std::vector<Rect> rects{{0, 0, 1024, 448}, {0, 448, 640, 512}, {960, 448, 1024, 512}};
  Message m = enc.encode(7, f.data(), w, h, rects, 80);
  // Read without the lock: encode() returns after the last callback has finished.
  ASSERT_EQ(finished.size(), 3u);
  EXPECT_LT(std::find(finished.begin(), finished.end(), 2u) - finished.begin(),
            std::find(finished.begin(), finished.end(), 0u) - finished.begin());
  Parsed p = parse(m);
  ASSERT_EQ(p.tiles.size(), 3u);
  for (size_t i = 0; i < rects.size(); i++) {
    const Tile& t = p.tiles[i];
    EXPECT_EQ((Rect{t.x, t.y, t.x + t.w, t.y + t.h}), rects[i]);
    for (double e : tileError(t, f, w)) EXPECT_LT(e, 4.0);
  }
}

TEST(EncodeFrame, SameMessageWithOneAndFourWorkers) {
  const int w = 800, h = 600;
  Frame f = smooth(w, h);
  std::vector<Rect> rects;
  // Rows 0, 2, 4, 6, 8 by columns 0, 3, 6, 9 give 20 scattered tiles; the 32 x 24 corner piece
  // makes 21.
  for (int ty = 0; ty < 9; ty += 2)
    for (int tx = 0; tx < 12; tx += 3)
      rects.push_back({tx * 64, ty * 64, tx * 64 + 64, ty * 64 + 64});
  rects.push_back({768, 576, 800, 600});
  FrameEncoder one({.workers = 1}), four({.workers = 4});
  EXPECT_EQ(one.workers(), 1);
  EXPECT_EQ(four.workers(), 4);
  Message a = one.encode(3, f.data(), w, h, rects, 70);
  Message b = four.encode(3, f.data(), w, h, rects, 70);
  EXPECT_EQ(a, b);
  EXPECT_EQ(parse(a).tiles.size(), rects.size());
  // A second frame through the same pool reuses its buffers and gives the same bytes.
  EXPECT_EQ(four.encode(3, f.data(), w, h, rects, 70), b);
}

TEST(EncodeFrame, FailedTilesKeepTheirRecordWithLengthZero) {
  const int w = 256, h = 128;
  Frame f = smooth(w, h);
  FrameEncoder enc({.workers = 2});
  // Quality outside 1..100 makes the compressor fail.
  Parsed bad = parse(enc.encode(1, f.data(), w, h, {{0, 0, 64, 64}, {64, 0, 128, 64}}, 101));
  ASSERT_EQ(bad.tiles.size(), 2u);
  for (const auto& t : bad.tiles) {
    EXPECT_EQ(t.w, 64);
    EXPECT_TRUE(t.jpeg.empty());
  }
  // Rectangles outside the frame or empty are not read; the good one still encodes.
  const std::vector<Rect> rects{
      {200, 64, 300, 128}, {0, 0, 0, 64}, {-64, 0, 0, 64}, {0, 0, 64, 64}};
  Parsed mixed = parse(enc.encode(2, f.data(), w, h, rects, 70));
  ASSERT_EQ(mixed.tiles.size(), 4u);
  EXPECT_TRUE(mixed.tiles[0].jpeg.empty());
  // 300 - 200: the record carries the rectangle as given, not clipped to the frame's width of 256.
  EXPECT_EQ(mixed.tiles[0].w, 100);
  EXPECT_TRUE(mixed.tiles[1].jpeg.empty());
  EXPECT_TRUE(mixed.tiles[2].jpeg.empty());
  EXPECT_EQ(mixed.tiles[2].x, 0xffc0);  // low 16 bits of -64
  EXPECT_FALSE(mixed.tiles[3].jpeg.empty());
}

TEST(EncodeFrame, EmptyListIsTheHeaderAlone) {
  Frame f = blank(64, 64);
  EXPECT_EQ(encodeFrame(9, f.data(), 64, 64, {}, 70),
            (Message{0x02, 0x09, 0x00, 0x00, 0x00, 0x40, 0x00, 0x40, 0x00, 0x00, 0x00}));
}

}  // namespace
}  // namespace remote
