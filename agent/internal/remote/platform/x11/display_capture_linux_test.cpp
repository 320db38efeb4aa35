#include <regex>
#include <set>

#include "remote/testing/log_capture.h"
#include "testing/remote/platform/x11/x11_fixture.h"

namespace remote::x11 {
namespace {

using DisplayTest = X11Test;

const uint8_t* pixel(const uint8_t* frame, int w, int x, int y) {
  return frame + 4 * (y * w + x);
}

// The blue, green, red bytes of a frame pixel as 0xRRGGBB.
unsigned long rgbAt(const uint8_t* frame, int w, int x, int y) {
  const uint8_t* p = pixel(frame, w, x, y);
  return (unsigned long)p[2] << 16 | (unsigned long)p[1] << 8 | p[0];
}

TEST_F(DisplayTest, WithoutRandRMonitorsTheRootWindowIsTheOnlyMonitor) {
  auto mons = platform().monitors();
  ASSERT_EQ(mons.size(), 1u);
  EXPECT_EQ(mons[0].x, 0);
  EXPECT_EQ(mons[0].y, 0);
  EXPECT_EQ(mons[0].w, kWidth);
  EXPECT_EQ(mons[0].h, kHeight);
  EXPECT_TRUE(mons[0].primary);
  EXPECT_TRUE(std::regex_match(mons[0].name, std::regex("Bildschirm [0-9]+"))) << mons[0].name;

  auto modes = platform().displayModes(mons[0].name);
  ASSERT_EQ(modes.modes.size(), 1u);
  EXPECT_EQ(modes.modes[0], (Mode{kWidth, kHeight}));
  EXPECT_EQ(modes.original, (Mode{kWidth, kHeight}));
  EXPECT_EQ(modes.driverModes, 1);

  auto none = platform().displayModes("Bildschirm 999999");
  EXPECT_TRUE(none.modes.empty());
  EXPECT_EQ(none.original, Mode{});
  EXPECT_EQ(none.driverModes, 0);
}

struct SplitCase {
  const char* left;  // xrandr monitor names; a leading '*' makes it primary
  const char* right;
  int primaryX;  // x of the monitor expected first and primary
};

class SplitScreenTest : public X11Test, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(SplitScreenTest, TwoRandRMonitorsPrimaryFirstWithStableDistinctNames) {
  const SplitCase& c = GetParam();
  // The left half takes over the screen's output, the right one has none.
  for (auto args :
       {std::vector<std::string>{"xrandr", "--setmonitor", c.left, "320/100x480/150+0+0", "screen"},
        std::vector<std::string>{"xrandr", "--setmonitor", c.right, "320/100x480/150+320+0",
                                 "none"}}) {
    auto r = xvfb_->run(args);
    ASSERT_TRUE(r && r->status == 0) << args[2];
  }
  auto mons = platform().monitors();
  ASSERT_EQ(mons.size(), 2u);
  EXPECT_TRUE(mons[0].primary);
  EXPECT_FALSE(mons[1].primary);
  EXPECT_EQ(mons[0].x, c.primaryX);
  EXPECT_EQ(mons[1].x, 320 - c.primaryX);
  for (const Monitor& m : mons) {
    EXPECT_EQ(m.y, 0);
    EXPECT_EQ(m.w, 320);
    EXPECT_EQ(m.h, 480);
  }
  EXPECT_NE(mons[0].name, mons[1].name);
  EXPECT_EQ(platform().monitors(), mons);  // names stay as long as the outputs do

  // The right monitor's picture starts at the screen's x 320.
  window(root(), 320, 0, 10, 10, 0x123456);
  const Monitor& right = mons[0].x == 320 ? mons[0] : mons[1];
  auto cap = platform().newCapturer(right.x, right.y, right.w, right.h);
  ASSERT_TRUE(cap) << cap.error().message();
  auto frame = (*cap)->capture();
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_EQ(rgbAt(*frame, 320, 5, 5), 0x123456u);
}

INSTANTIATE_TEST_SUITE_P(Linux, SplitScreenTest,
                         ::testing::Values(SplitCase{"links", "rechts", 0},
                                           SplitCase{"links", "*rechts", 320}),
                         [](const auto& info) {
                           return info.param.primaryX == 0 ? "NoneMarkedPrimary" : "RightPrimary";
                         });

class CaptureTest : public X11Test, public ::testing::WithParamInterface<bool> {};

// Four quarters of known colours; the pointer parked at (600, 400).
TEST_P(CaptureTest, CapturesKnownColoursPixelExactWithThePointerDrawnIn) {
  const unsigned long colours[4] = {0xff0000, 0x00ff00, 0x0000ff, 0x80c0e0};
  for (int i = 0; i < 4; ++i) {
    window(root(), (i % 2) * 320, (i / 2) * 240, 320, 240, colours[i]);
  }
  XWarpPointer(dpy_, None, root(), 0, 0, 0, 0, 600, 400);
  XSync(dpy_, False);

  auto cap = platform(base::Clock::real(), GetParam()).newCapturer(0, 0, kWidth, kHeight);
  ASSERT_TRUE(cap) << cap.error().message();
  EXPECT_EQ((*cap)->width(), kWidth);
  EXPECT_EQ((*cap)->height(), kHeight);
  auto frame = (*cap)->capture();
  ASSERT_TRUE(frame) << frame.error().message();

  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      if (x >= 600 && x < 612 && y >= 400 && y < 417) continue;  // pointer
      ASSERT_EQ(rgbAt(*frame, kWidth, x, y), colours[(x / 320) + 2 * (y / 240)]) << x << "," << y;
    }
  }
  // The pointer: hot spot black, row 2 "X.X" white in the middle, left of row 15 untouched.
  EXPECT_EQ(rgbAt(*frame, kWidth, 600, 400), 0x000000u);
  EXPECT_EQ(rgbAt(*frame, kWidth, 601, 402), 0xffffffu);
  EXPECT_EQ(rgbAt(*frame, kWidth, 600, 415), colours[3]);
  (*cap)->close();
}

TEST_P(CaptureTest, AChangedWindowShowsUpAsExactlyItsRectangle) {
  Window w = window(root(), 100, 50, 40, 30, 0x202020);
  XWarpPointer(dpy_, None, root(), 0, 0, 0, 0, kWidth - 1, kHeight - 1);
  XSync(dpy_, False);
  auto cap = platform(base::Clock::real(), GetParam()).newCapturer(0, 0, kWidth, kHeight);
  ASSERT_TRUE(cap) << cap.error().message();
  auto first = (*cap)->capture();
  ASSERT_TRUE(first) << first.error().message();
  std::vector<uint8_t> before(*first, *first + 4 * kWidth * kHeight);

  XSetWindowBackground(dpy_, w, 0xfefefe);
  XClearWindow(dpy_, w);
  XSync(dpy_, False);
  auto second = (*cap)->capture();
  ASSERT_TRUE(second) << second.error().message();

  int minX = kWidth, minY = kHeight, maxX = -1, maxY = -1;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      if (std::memcmp(pixel(before.data(), kWidth, x, y), pixel(*second, kWidth, x, y), 3) != 0) {
        minX = std::min(minX, x), minY = std::min(minY, y);
        maxX = std::max(maxX, x), maxY = std::max(maxY, y);
      }
    }
  }
  EXPECT_EQ(minX, 100);
  EXPECT_EQ(minY, 50);
  EXPECT_EQ(maxX, 139);
  EXPECT_EQ(maxY, 79);
}

INSTANTIATE_TEST_SUITE_P(Linux, CaptureTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Shm" : "GetImage"; });

TEST_F(DisplayTest, RefusesBadRectangles) {
  struct Case {
    int x, y, w, h;
    const char* error;
  } cases[] = {
      {0, 0, 0, 480, "ungültige Bildschirmgröße"},
      {0, 0, 640, -1, "ungültige Bildschirmgröße"},
      {10, 0, 320, 240, "Bildschirm nicht gefunden"},
      {0, 0, 641, 480, "Bildschirm nicht gefunden"},
  };
  for (const Case& c : cases) {
    auto cap = platform().newCapturer(c.x, c.y, c.w, c.h);
    ASSERT_FALSE(cap) << c.x << " " << c.w;
    EXPECT_EQ(cap.error().message(), c.error);
  }
}

// A server without the optional extensions: each missing one is logged once, and the agent
// still streams and keeps the clipboard; only input is gone. (XFIXES stays: Xvfb aborts at the
// first disconnecting client without it.)
TEST(DegradedServerTest, WorksWithTheCoreProtocolAndSaysWhatIsMissingOnce) {
  auto x = agenttest::Xvfb::start(
      320, 200, {"-extension", "MIT-SHM", "-extension", "XTEST", "-extension", "RANDR"});
  ASSERT_TRUE(x) << x.error().message();
  LogCapture log;
  LinuxPlatform p((*x)->display());

  auto mons = p.monitors();
  ASSERT_EQ(mons.size(), 1u);
  EXPECT_EQ(mons[0].w, 320);
  EXPECT_EQ(mons[0].h, 200);
  auto cap = p.newCapturer(0, 0, 320, 200);
  ASSERT_TRUE(cap) << cap.error().message();
  auto frame = (*cap)->capture();
  ASSERT_TRUE(frame) << frame.error().message();

  p.injectMouse(**cap, {0, 0, 100, 100, 0});
  Display* d = XOpenDisplay((*x)->display().c_str());
  ASSERT_NE(d, nullptr);
  Window r, c;
  int rx, ry, wx, wy;
  unsigned mask;
  XQueryPointer(d, DefaultRootWindow(d), &r, &c, &rx, &ry, &wx, &wy, &mask);
  EXPECT_NE(std::pair(rx, ry), std::pair(100, 100));
  XCloseDisplay(d);

  uint32_t before = p.clipboardSeq();
  ASSERT_NE(before, 0u);
  ASSERT_TRUE(p.setClipboardText("ohne Erweiterungen"));
  uint32_t mine = p.clipboardSeq();
  EXPECT_GT(mine, before);
  auto out = (*x)->run({"xclip", "-o", "-selection", "clipboard"});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->output, "ohne Erweiterungen");
  auto back = p.getClipboardText();
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, "ohne Erweiterungen");

  EXPECT_EQ(log.lines().find("XFIXES"), std::string::npos);
  for (const char* ext : {"MIT-SHM", "XTEST", "RANDR 1.5"}) {
    std::string line = std::string("X-Erweiterung ") + ext + " fehlt";
    auto lines = log.lines();
    size_t first = lines.find(line);
    EXPECT_NE(first, std::string::npos) << line;
    EXPECT_EQ(lines.find(line, first + 1), std::string::npos) << line;
  }
}

TEST(NoDisplayTest, WithoutAnXServerThereAreNoDisplaysAndNothingElseHappens) {
  LinuxPlatform p(":9876");
  p.platformInit();
  EXPECT_TRUE(p.monitors().empty());
  auto cap = p.newCapturer(0, 0, 100, 100);
  ASSERT_FALSE(cap);
  EXPECT_EQ(cap.error().message(), "keine Bildschirme");
  EXPECT_EQ(p.clipboardSeq(), 0u);
  EXPECT_FALSE(p.getClipboardText());
  EXPECT_FALSE(p.setClipboardText("X"));
  p.key({true, 30, false, 0});
  p.typeText("abc");
  p.releaseInput();
  EXPECT_TRUE(p.screenCaptureAllowed());
  EXPECT_TRUE(p.inputAllowed());
  EXPECT_TRUE(p.requestPermissions());
}

}  // namespace
}  // namespace remote::x11
