/*
 * Runs MacCapturer and newCapturer against a FakeMac, which supplies the display, image, pointer
 * and permissions, and a fake clock that moves only when a test advances it. A test sets the
 * display before it creates a capturer, because create() looks the display up by its origin;
 * image, pointer and permissions may change between captures. The checks read single pixels of the
 * returned frame in B, G, R, X byte order, and several also check that nothing obtained from the
 * system is still held.
 */
#include "remote/platform/darwin/capture_darwin.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>

#include "testing/base/fake_clock.h"
#include "testing/remote/platform/darwin/fake_mac.h"

namespace remote::darwin {
namespace {

using namespace std::chrono_literals;
using Px = std::array<uint8_t, 4>;

// In these words the byte order sits from bit 12 up and the alpha position in the low bits, so
// this one is 0x2002.
constexpr uint32_t kLittleAlphaFirst = (2u << 12) | 2;  // 32-bit little-endian, premultiplied first
constexpr uint32_t kBigAlphaLast = 1;                   // default order, premultiplied last
constexpr uint32_t kLittleAlphaLast = (2u << 12) | 1;
constexpr uint32_t kBigAlphaFirst = (4u << 12) | 2;

// An image whose pixel (x, y) holds bytes (x, y, x+y, 7) unless `fill` is given.
FakeImage makeImage(size_t w, size_t h, uint32_t info, size_t pad = 0,
                    std::optional<Px> fill = std::nullopt) {
  // A row is its pixels plus `pad` bytes: 11 pixels with a pad of 8 give 52 bytes, of which 44 are
  // picture.
  FakeImage img{w, h, 4 * w + pad, 32, info, {}};
  // The padding keeps 0xEE, so a copy that takes rows as 4 * w bytes long picks up wrong bytes
  // from row 1 on.
  img.data.assign(img.bytesPerRow * h, 0xEE);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      Px p = fill ? *fill : Px{uint8_t(x), uint8_t(y), uint8_t(x + y), 7};
      std::copy(p.begin(), p.end(), img.data.begin() + y * img.bytesPerRow + 4 * x);
    }
  return img;
}

// `w` is the frame's width, not the image's: frame rows follow each other without padding. The
// cast comes before the multiplication so that the offset is computed in size_t.
Px pixel(const uint8_t* buf, int w, int x, int y) {
  const uint8_t* p = buf + 4 * (static_cast<size_t>(y) * w + x);
  return {p[0], p[1], p[2], p[3]};
}

// A Mac with one display at the origin; permissions granted and no pointer unless a test says.
class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override { setDisplay(0, 0, 4, 3, 1); }
  void setDisplay(double x, double y, double wPoints, double hPoints, int scale) {
    // The mode's width is given in points and in pixels, and the capturer's scale is their
    // quotient: 200 points at scale 2 report 400 pixels, and 400 / 200 = 2.
    mac_.displays = {{1, {{x, y}, {wPoints, hPoints}}, size_t(wPoints), size_t(wPoints) * scale}};
    mac_.mainDisplay = 1;
  }
  std::unique_ptr<MacCapturer> capturer(int x, int y, int w, int h) {
    auto c = MacCapturer::create(*binding_, clock_, x, y, w, h);
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // good result.
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }
  FakeMac mac_;
  // Must stay below mac_: members are initialised in declaration order, and this initialiser calls
  // into mac_.
  std::unique_ptr<Binding> binding_ = mac_.binding();
  base::FakeClock clock_;
};

// The first three cases also break a later check (width 0, or no display at x = 7), so a changed
// order of checks would show as a different message.
TEST_F(CaptureTest, NewCapturerChecksInOrder) {
  FakeMac::Options noImage;
  noImage.createImage = false;
  struct Case {
    const char* name;
    std::unique_ptr<Binding> binding;
    int x, w;
    const char* want;
  };
  // 1 << 30 by 3 pixels is more than a 32-bit int can hold, so this case also covers a size check
  // that must not multiply in int.
  Case cases[] = {
      {"binding failed", mac_.binding(base::Error("CoreGraphics: weg")), 0, 0, "CoreGraphics: weg"},
      {"no CGDisplayCreateImage", mac_.binding(noImage), 0, 0,
       "Bildschirmaufnahme (CGDisplayCreateImage) auf dieser macOS-Version nicht verfügbar"},
      {"zero width", mac_.binding(), 7, 0, "ungültige Bildschirmgröße"},
      {"absurd width", mac_.binding(), 0, 1 << 30, "ungültige Bildschirmgröße"},
      {"no display at the origin", mac_.binding(), 7, 4, "Bildschirm nicht gefunden"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = newCapturer(*c.binding, clock_, c.x, 0, c.w, 3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// Rows of 11 pixels: one block of the conversion's fixed size and a rest done pixel by pixel;
// every pixel differs, so a pixel converted into the wrong place shows.
TEST_F(CaptureTest, PixelLayouts) {
  constexpr int kW = 11, kH = 3;
  setDisplay(0, 0, kW, kH, 1);
  struct Case {
    const char* name;
    uint32_t info;
    std::array<int, 4> from;  // the source byte behind each frame byte; -1: 255
  } cases[] = {
      {"little-endian alpha first: straight copy", kLittleAlphaFirst, {0, 1, 2, 3}},
      {"little-endian alpha first, skip byte", (2u << 12) | 6, {0, 1, 2, 3}},
      {"big-endian alpha last (R G B A)", kBigAlphaLast, {2, 1, 0, -1}},
      {"little-endian alpha last (A B G R)", kLittleAlphaLast, {1, 2, 3, -1}},
      {"little-endian skip last", (2u << 12) | 5, {1, 2, 3, -1}},
      {"big-endian alpha first (A R G B)", kBigAlphaFirst, {3, 2, 1, -1}},
  };
  // For example pixel (3, 2) has source bytes 3, 2, 5, 7; the big-endian alpha-last order {2, 1,
  // 0, -1} turns them into 5, 2, 3, 255.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mac_.image = makeImage(kW, kH, c.info, 8);
    auto cap = capturer(0, 0, kW, kH);
    auto buf = cap->capture();
    ASSERT_TRUE(buf);
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        const Px source{uint8_t(x), uint8_t(y), uint8_t(x + y), 7};
        Px want{};
        for (size_t i = 0; i < 4; ++i) want[i] = c.from[i] < 0 ? 255 : source[size_t(c.from[i])];
        EXPECT_EQ(pixel(*buf, kW, x, y), want) << x << "," << y;
      }
    }
    // The capturer is still alive here, so this shows that it keeps no system object between
    // captures.
    EXPECT_EQ(mac_.live(), 0);
  }
}

// The image is cut, not scaled down: frame pixel (3, 2) must hold 3, 2, 5, 7, the bytes of image
// pixel (3, 2). Source rows are 32 bytes long and frame rows 16, so the two strides must not be
// mixed up.
TEST_F(CaptureTest, LargerImageShowsItsTopLeftPart) {
  mac_.image = makeImage(8, 6, kLittleAlphaFirst);
  auto cap = capturer(0, 0, 4, 3);
  auto buf = cap->capture();
  ASSERT_TRUE(buf);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x)
      EXPECT_EQ(pixel(*buf, 4, x, y), (Px{uint8_t(x), uint8_t(y), uint8_t(x + y), 7}));
}

TEST_F(CaptureTest, SmallerImageFillsTopLeftAndTheRestIsBlack) {
  setDisplay(0, 0, 4, 4, 1);
  auto cap = capturer(0, 0, 4, 4);
  mac_.image = makeImage(4, 4, kBigAlphaLast, 0, Px{9, 9, 9, 9});
  ASSERT_TRUE(cap->capture());  // the buffer now holds an old picture everywhere
  mac_.image = makeImage(2, 2, kBigAlphaLast);
  auto buf = cap->capture();
  ASSERT_TRUE(buf);
  // Source pixel (1, 1) is 1, 1, 2, 7 in R G B A order, which becomes 2, 1, 1 with the fourth byte
  // set to 255.
  EXPECT_EQ(pixel(*buf, 4, 1, 1), (Px{2, 1, 1, 255}));
  // One pixel to the right of the 2 x 2 image and one below it, since the two parts are outside it
  // for different reasons. Black here means four zero bytes, the fourth included.
  EXPECT_EQ(pixel(*buf, 4, 2, 0), (Px{0, 0, 0, 0}));
  EXPECT_EQ(pixel(*buf, 4, 0, 3), (Px{0, 0, 0, 0}));
}

TEST_F(CaptureTest, ShortDataStopsAtTheFirstIncompleteRow) {
  auto cap = capturer(0, 0, 4, 3);
  mac_.image = makeImage(4, 3, kLittleAlphaFirst, 0, Px{1, 1, 1, 1});
  ASSERT_TRUE(cap->capture());
  mac_.image = makeImage(4, 3, kLittleAlphaFirst, 0, Px{2, 2, 2, 2});
  // 31 bytes remain: row 0 takes 16 and row 1 has only 15, so neither row 1 nor row 2 is copied.
  // The capture still succeeds, and unlike the area beyond a smaller image these rows are not
  // blackened.
  mac_.image->data.resize(4 * 4 + 4 * 4 - 1);  // row 1 lacks its last byte
  auto buf = cap->capture();
  ASSERT_TRUE(buf);
  EXPECT_EQ(pixel(*buf, 4, 3, 0), (Px{2, 2, 2, 2}));
  EXPECT_EQ(pixel(*buf, 4, 0, 1), (Px{1, 1, 1, 1}));  // kept from the previous capture
  EXPECT_EQ(pixel(*buf, 4, 0, 2), (Px{1, 1, 1, 1}));
}

TEST_F(CaptureTest, FailuresLeaveTheBufferAndReleaseEverything) {
  auto cap = capturer(0, 0, 4, 3);
  mac_.image = makeImage(4, 3, kLittleAlphaFirst, 0, Px{5, 5, 5, 5});
  auto first = cap->capture();
  ASSERT_TRUE(first);
  struct Case {
    const char* name;
    std::optional<FakeImage> image;
    const char* want;
  };
  // Each broken image differs from a good one in a single property, so the expected message can
  // come from that property alone.
  FakeImage bpp24 = makeImage(4, 3, kLittleAlphaFirst);
  bpp24.bitsPerPixel = 24;
  FakeImage empty = makeImage(4, 3, kLittleAlphaFirst);
  empty.width = 0;
  FakeImage noData = makeImage(4, 3, kLittleAlphaFirst);
  noData.nullData = true;
  Case cases[] = {{"no image", std::nullopt, "Bildschirmaufnahme fehlgeschlagen"},
                  {"24 bits per pixel", bpp24, "unerwartetes Bildformat"},
                  {"empty image", empty, "unerwartetes Bildformat"},
                  {"no data", noData, "Bilddaten nicht lesbar"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mac_.image = c.image;
    auto r = cap->capture();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    // Read through the pointer the first capture returned: it must stay valid, with the old
    // picture behind it, after a failed capture.
    EXPECT_EQ(pixel(*first, 4, 2, 2), (Px{5, 5, 5, 5}));
    EXPECT_EQ(mac_.live(), 0);
    EXPECT_EQ(mac_.badReleases, 0);
  }
}

TEST_F(CaptureTest, PointerScaledOnARetinaDisplay) {
  setDisplay(0, 0, 200, 150, 2);
  // In points; at scale 2 the hot spot lands on frame pixel (200, 100), and each pattern cell
  // covers 2 x 2 pixels from there to the right and down.
  mac_.pointer = CgPoint{100.0, 50.0};
  mac_.image = makeImage(400, 300, kLittleAlphaFirst, 0, Px{100, 100, 100, 9});
  auto cap = capturer(0, 0, 400, 300);
  auto r = cap->capture();
  ASSERT_TRUE(r);
  const uint8_t* buf = *r;
  // The fourth byte stays 9 in all three colours, because drawing the pointer changes only blue,
  // green and red.
  const Px black{0, 0, 0, 9}, white{255, 255, 255, 9}, untouched{100, 100, 100, 9};
  EXPECT_EQ(pixel(buf, 400, 200, 100), black);  // hot spot
  EXPECT_EQ(pixel(buf, 400, 201, 101), black);  // the 2x2 cell of pattern cell (0, 0)
  EXPECT_EQ(pixel(buf, 400, 202, 104), white);  // row 2, column 1 is '.'
  // Row 16 starts at 100 + 2 * 16 = 132 and column 6 at 200 + 2 * 6 = 212; column 7 ends at pixel
  // 215.
  EXPECT_EQ(pixel(buf, 400, 212, 132), black);  // row 16 ("      XX") covers rows 132 and 133
  EXPECT_EQ(pixel(buf, 400, 215, 133), black);
  EXPECT_EQ(pixel(buf, 400, 212, 134), untouched);
  EXPECT_EQ(pixel(buf, 400, 199, 100), untouched);
  EXPECT_EQ(mac_.live(), 0);  // the location event was released
}

TEST_F(CaptureTest, PointerIsCutAtTheFrameEdges) {
  // The half point separates two uses of the origin: the lookup drops the fraction, so -1280 finds
  // this display, while the pointer is placed with the exact value, as in -1284.5 + 1280.5 = -4.
  setDisplay(-1280.5, 0, 20, 20, 1);
  mac_.image = makeImage(20, 20, kLittleAlphaFirst, 0, Px{100, 100, 100, 9});
  auto cap = capturer(-1280, 0, 20, 20);
  struct Case {
    CgPoint at;
    int x, y;
    Px want;
  } cases[] = {
      {{-1284.5, 0}, 0, 10, {255, 255, 255, 9}},  // px -4: row 10, column 4 is a dot
      {{-1262.5, 15}, 18, 15, {0, 0, 0, 9}},      // near the right edge
      {{-1270.5, 19.5}, 10, 19, {0, 0, 0, 9}},    // only row 0 inside
  };
  for (const auto& c : cases) {
    mac_.pointer = c.at;
    auto r = cap->capture();
    ASSERT_TRUE(r);
    EXPECT_EQ(pixel(*r, 20, c.x, c.y), c.want);
  }
  // Neither value fits an int, so converting it without a range check would be undefined
  // behaviour.
  mac_.pointer = CgPoint{1e300, -1e300};  // nonsense from the system draws nothing
  ASSERT_TRUE(cap->capture());
}

// `screen` and `input` say which permissions are granted, not which are missing. `rows` is the
// banner's height in frame pixels: at scale 1 one line takes 26 rows and two take 44, so the
// second line adds 18, and scale 2 doubles both.
struct BannerCase {
  const char* name;
  int scale;
  bool screen, input;
  int rows;
};

TEST_F(CaptureTest, PermissionBannerHeightAndColours) {
  const BannerCase cases[] = {
      {"both missing at scale 2", 2, false, false, 88},
      {"control missing at scale 2", 2, true, false, 52},
      {"screen missing at scale 1", 1, false, true, 26},
      {"both missing at scale 1", 1, false, false, 44},
      {"nothing missing", 2, true, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int w = 1440 * c.scale, h = 200;
    setDisplay(0, 0, 1440, 200.0 / c.scale, c.scale);
    mac_.image = makeImage(w, h, kLittleAlphaFirst, 0, Px{1, 2, 3, 4});
    mac_.screenAllowed = c.screen;
    mac_.inputAllowed = c.input;
    auto cap = capturer(0, 0, w, h);
    auto r = cap->capture();
    ASSERT_TRUE(r);
    const Px red{28, 28, 185, 255};
    // Without a banner c.rows - 1 would be -1 and the read would fall before the buffer.
    if (c.rows > 0) {
      EXPECT_EQ(pixel(*r, w, w - 1, 0), red);
      EXPECT_EQ(pixel(*r, w, w - 1, c.rows - 1), red);
    }
    // The first row below the banner, or row 0 when there is none, must still show the captured
    // picture.
    EXPECT_EQ(pixel(*r, w, w - 1, c.rows), (Px{1, 2, 3, 4}));
    // Some text is drawn in white in the first line, magnified by the scale.
    int white = 0;
    for (int y = 0; y < c.rows; ++y)
      for (int x = 0; x < w; ++x) white += pixel(*r, w, x, y) == Px{255, 255, 255, 255};
    EXPECT_EQ(white > 0, c.rows > 0);
    // Each font dot becomes a block of scale x scale pixels, so at scale 2 the count is a multiple
    // of 4; at scale 1 this holds trivially.
    EXPECT_EQ(white % (c.scale * c.scale), 0);
  }
}

TEST_F(CaptureTest, BannerFollowsThePermissionsEveryTwoSeconds) {
  mac_.image = makeImage(400, 60, kLittleAlphaFirst, 0, Px{1, 2, 3, 4});
  setDisplay(0, 0, 400, 60, 1);
  mac_.inputAllowed = false;
  auto cap = capturer(0, 0, 400, 60);
  const Px red{28, 28, 185, 255};
  // Every call makes a whole new capture, which is what gives the overlay the chance to ask for
  // the permissions again.
  auto top = [&] { return pixel(*cap->capture(), 400, 399, 0); };
  EXPECT_EQ(top(), red);
  mac_.inputAllowed = true;  // the customer grants the permission
  // The first capture asked at time 0, so at 1 s and 2 s the remembered answer still counts and
  // the banner stays although the permission is granted; at 2.001 s the system is asked again.
  clock_.advance(1s);
  EXPECT_EQ(top(), red);
  clock_.advance(1s);
  EXPECT_EQ(top(), red);  // exactly 2 s: not more than 2 s yet
  clock_.advance(1ms);
  EXPECT_EQ(top(), (Px{1, 2, 3, 4}));
}

TEST_F(CaptureTest, WithoutTheScreenCheckOnlyTheControlLineShows) {
  FakeMac::Options old;
  old.screenCaptureChecks = false;
  // Replaced before the capturer is made, because the capturer keeps a reference to the binding it
  // was given.
  binding_ = mac_.binding(old);
  mac_.screenAllowed = false;
  mac_.inputAllowed = false;
  mac_.image = makeImage(400, 60, kLittleAlphaFirst, 0, Px{1, 2, 3, 4});
  setDisplay(0, 0, 400, 60, 1);
  auto cap = capturer(0, 0, 400, 60);
  auto r = cap->capture();
  ASSERT_TRUE(r);
  // The banner ends after row 25, the height of one line at scale 1. Two lines would reach row 43,
  // so the missing screen permission has added nothing.
  EXPECT_EQ(pixel(*r, 400, 399, 25), (Px{28, 28, 185, 255}));
  EXPECT_EQ(pixel(*r, 400, 399, 26), (Px{1, 2, 3, 4}));
}

}  // namespace
}  // namespace remote::darwin
