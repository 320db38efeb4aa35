// First: it brings gtest in ahead of the X headers, which define None and Bool as macros.
#include "testing/remote/platform/x11/x11_fixture.h"

#include <regex>
#include <set>

#include "remote/platform/x11/capture_linux.h"
#include "testing/remote/desk_fixture.h"
#include "testing/remote/log_capture.h"
#include "testing/remote/step_clock.h"

namespace remote::x11 {
namespace {

using namespace std::chrono_literals;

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

// The desk loop on this server, its clock standing still after a still second: whatever it sends
// from then on was set off by the capturer's change signal alone.
class ChangeSignalTest : public X11Test {
 protected:
  void SetUp() override {
    X11Test::SetUp();
    if (HasFatalFailure()) return;
    background_ = window(root(), 0, 0, kWidth, kHeight, 0x202020);
    XTestFakeMotionEvent(dpy_, -1, 20, 20, CurrentTime);
    XSync(dpy_, False);
    desk_ = std::make_unique<DeskFixture>(platform(), clock_);
    desk_->start();
    auto first = next();
    ASSERT_TRUE(first && first->complete());
    desk_->ack(1);
    clock_.runFor(1100ms);
    still_ = clock_.now();
  }
  void TearDown() override {
    desk_.reset();
    X11Test::TearDown();
  }

  // The next frame the loop queues; the real-time limit only ends a failing test.
  std::optional<DecodedFrame> next() { return desk_->nextFrame(10s); }

  static bool covers(const DecodedFrame& f, int x, int y) {
    for (const auto& t : f.tiles) {
      if (x >= t.r.minX && x < t.r.maxX && y >= t.r.minY && y < t.r.maxY) return true;
    }
    return false;
  }
  // Red, green, blue of a frame pixel as 0xRRGGBB; 0xff000000 when no tile covers it.
  static unsigned long colourAt(const DecodedFrame& f, int x, int y) {
    for (const auto& t : f.tiles) {
      if (x < t.r.minX || x >= t.r.maxX || y < t.r.minY || y >= t.r.maxY) continue;
      const uint8_t* p = t.rgb.data() + 3 * ((y - t.r.minY) * (t.r.maxX - t.r.minX) + x - t.r.minX);
      return (unsigned long)p[0] << 16 | (unsigned long)p[1] << 8 | p[2];
    }
    return 0xff000000;
  }

  StepClock clock_;
  Window background_ = 0;
  std::unique_ptr<DeskFixture> desk_;
  base::Clock::time_point still_;
};

TEST_F(ChangeSignalTest, AWindowDrawnAfterAStillSecondArrivesInOneCapture) {
  window(background_, 200, 120, 100, 60, 0xe0c010);
  auto f = next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->number, 2u);
  EXPECT_EQ(clock_.now(), still_);
  // Inside the window by more than JPEG's blur of its edges.
  for (auto [x, y] : {std::pair{204, 124}, {295, 175}, {250, 150}}) {
    const unsigned long c = colourAt(*f, x, y);
    EXPECT_NEAR(int(c >> 16 & 0xff), 0xe0, 24) << x << "," << y;
    EXPECT_NEAR(int(c >> 8 & 0xff), 0xc0, 24) << x << "," << y;
    EXPECT_NEAR(int(c & 0xff), 0x10, 24) << x << "," << y;
  }
}

TEST_F(ChangeSignalTest, APointerMoveWithNoOtherChangeShowsTheMovedPointer) {
  XTestFakeMotionEvent(dpy_, -1, 400, 300, CurrentTime);
  XSync(dpy_, False);
  auto f = next();
  ASSERT_TRUE(f);
  EXPECT_EQ(clock_.now(), still_);
  // The pointer left (20, 20) and is drawn at (400, 300): white inside, where row 9 is widest.
  EXPECT_TRUE(covers(*f, 20, 20));
  EXPECT_TRUE(covers(*f, 400, 300));
  EXPECT_GT(colourAt(*f, 404, 309) & 0xff, 180u);
  EXPECT_LT(colourAt(*f, 24, 29) & 0xff, 80u);
}

TEST_F(DisplayTest, DamageIsReportedWhereDrawnAndSubtractedByEachCapture) {
  auto cap = platform().newCapturer(0, 0, kWidth, kHeight);
  ASSERT_TRUE(cap) << cap.error().message();
  ChangeSignal* signal = (*cap)->changeSignal();
  ASSERT_NE(signal, nullptr);
  std::mutex mu;
  std::condition_variable cv;
  int notified = 0;
  signal->setNotify([&] {
    std::lock_guard lock(mu);
    ++notified;
    cv.notify_all();
  });
  EXPECT_TRUE(signal->changed());  // nothing captured yet
  ASSERT_TRUE((*cap)->capture());
  EXPECT_FALSE(signal->changed());

  window(root(), 30, 40, 50, 20, 0x123456);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return notified > 0; }));
  }
  EXPECT_TRUE(signal->changed());
  ASSERT_TRUE((*cap)->capture());
  EXPECT_FALSE(signal->changed());
  auto damaged = damagedAtLastCapture(**cap);
  ASSERT_TRUE(damaged);
  EXPECT_EQ(*damaged, (std::vector<DamageBox>{{30, 40, 50, 20}}));

  // Subtracted: the next capture finds no damage left.
  ASSERT_TRUE((*cap)->capture());
  damaged = damagedAtLastCapture(**cap);
  ASSERT_TRUE(damaged);
  EXPECT_TRUE(damaged->empty());
  (*cap)->close();
}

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
// still streams (without a change signal) and keeps the clipboard; only input is gone. (XFIXES
// stays: Xvfb aborts at the first disconnecting client without it.)
TEST(DegradedServerTest, WorksWithTheCoreProtocolAndSaysWhatIsMissingOnce) {
  auto x = agenttest::Xvfb::start(320, 200,
                                  {"-extension", "MIT-SHM", "-extension", "XTEST", "-extension",
                                   "RANDR", "-extension", "DAMAGE"});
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
  EXPECT_EQ((*cap)->changeSignal(), nullptr);  // the desk loop compares every 40 ms instead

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
  for (const char* ext : {"MIT-SHM", "XTEST", "RANDR 1.5", "DAMAGE"}) {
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
