
#include <limits>

#include "base/utf8.h"
#include "testing/remote/platform/x11/x11_fixture.h"
#include "testing/remote/step_clock.h"

namespace remote::x11 {
namespace {

TEST(EvdevCode, MapsScanCodesByKeyPosition) {
  struct Case {
    uint16_t scan;
    bool extended;
    uint16_t evdev;
  } cases[] = {
      {1, false, 1},      // Escape
      {28, false, 28},    // Enter
      {28, true, 96},     // keypad Enter
      {29, true, 97},     // right Ctrl
      {56, false, 56},    // left Alt
      {56, true, 100},    // AltGr
      {0x48, false, 72},  // keypad 8
      {0x48, true, 103},  // up arrow
      {0x53, true, 111},  // Delete
      {0x5b, true, 125},  // left Windows key
      {0x56, false, 86},  // ISO key
      {0x58, false, 88},  // F12
      {0x54, false, 99},  // SysRq
      {0x2a, true, 0},    // the fake shift some keyboards send around E0 keys
      {85, false, 0},    {0x100, false, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(evdevCode(c.scan, c.extended), c.evdev) << c.scan << " " << c.extended;
  }
}

class InputTest : public X11Test {
 protected:
  void SetUp() override {
    X11Test::SetUp();
    if (HasFatalFailure()) return;
    target_ = window(root(), 0, 0, kWidth, kHeight, 0xffffff);
    XSelectInput(dpy_, target_, KeyPressMask | KeyReleaseMask | ButtonPressMask);
    XSetInputFocus(dpy_, target_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
    auto cap = platform(clock_).newCapturer(0, 0, kWidth, kHeight);
    ASSERT_TRUE(cap) << cap.error().message();
    capturer_ = std::move(*cap);
  }

  void TearDown() override {
    capturer_.reset();
    X11Test::TearDown();
  }

  // The keysyms of the next `n` presses of keys other than modifiers on the test window, looked
  // up the way a client does (following keyboard mapping changes).
  std::vector<KeySym> keysyms(size_t n) {
    std::vector<KeySym> out;
    XEvent ev;
    auto keyPress = [](const XEvent& e) {
      if (e.type == MappingNotify) XRefreshKeyboardMapping(const_cast<XMappingEvent*>(&e.xmapping));
      return e.type == KeyPress;
    };
    while (out.size() < n && nextEvent(ev, keyPress)) {
      char buf[16];
      KeySym ks = NoSymbol;
      XLookupString(&ev.xkey, buf, sizeof buf, &ks, nullptr);
      if (!IsModifierKey(ks)) out.push_back(ks);
    }
    return out;
  }
  std::vector<std::pair<int, unsigned>> keyEvents(size_t n) {
    std::vector<std::pair<int, unsigned>> out;
    XEvent ev;
    while (out.size() < n && nextEvent(ev, [](const XEvent& e) {
             return e.type == KeyPress || e.type == KeyRelease;
           })) {
      out.push_back({ev.type, ev.xkey.keycode});
    }
    return out;
  }

  unsigned pointerMask() {
    Window r, c;
    int rx, ry, wx, wy;
    unsigned mask = 0;
    XQueryPointer(dpy_, root(), &r, &c, &rx, &ry, &wx, &wy, &mask);
    return mask;
  }

  // Types with a clock whose waits return at once, moving its time to their deadline; returns
  // how long the typing paused in all.
  std::chrono::nanoseconds typeTimed(const std::string& text) {
    auto start = clock_.now();
    platform().typeText(text);
    return clock_.now() - start;
  }

  StepClock clock_{StepClock::Waits::kSkipped};
  Window target_ = 0;
  std::unique_ptr<Capturer> capturer_;
};

TEST_F(InputTest, MovesThePointerToTheMonitorsPixel) {
  Window r, c;
  int rx = -1, ry = -1, wx, wy;
  unsigned mask;
  for (auto [x, y] : {std::pair{10, 20}, std::pair{639, 479}, std::pair{0, 0}}) {
    platform().injectMouse(*capturer_, {0, 0, x, y, 0});
    XQueryPointer(dpy_, root(), &r, &c, &rx, &ry, &wx, &wy, &mask);
    EXPECT_EQ(rx, x);
    EXPECT_EQ(ry, y);
  }
}

TEST_F(InputTest, ExtremeCoordinatesGoToTheScreensEdge) {
  // A capturer that only reports a geometry: a display shown at half size, or placed off zero.
  struct GeometryOnly final : Capturer {
    CaptureGeometry geo;
    explicit GeometryOnly(CaptureGeometry g) : geo(g) {}
    int x() const override { return 0; }
    int y() const override { return 0; }
    int width() const override { return 1; }
    int height() const override { return 1; }
    CaptureGeometry geometry() const override { return geo; }
    base::Result<const uint8_t*> capture() override { return base::Error("none"); }
    void close() override {}
  };
  const int right = DisplayWidth(dpy_, DefaultScreen(dpy_)) - 1;
  const int bottom = DisplayHeight(dpy_, DefaultScreen(dpy_)) - 1;
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  struct Case {
    CaptureGeometry geo;
    int32_t x, y;
    int wantX, wantY;
  } cases[] = {
      {{0, 0, 0.5}, kMax, kMax, right, bottom},
      {{0, 0, 0.5}, kMin, kMin, 0, 0},
      {{100.5, 40, 1}, kMax, kMin, right, 0},
      {{0, 0, 0.25}, 20, 8, 80, 32},
  };
  for (const auto& tc : cases) {
    GeometryOnly cap(tc.geo);
    platform().injectMouse(cap, {0, 0, tc.x, tc.y, 0});
    Window r, c;
    int rx = -1, ry = -1, wx, wy;
    unsigned mask;
    XQueryPointer(dpy_, root(), &r, &c, &rx, &ry, &wx, &wy, &mask);
    EXPECT_EQ(rx, tc.wantX) << tc.x;
    EXPECT_EQ(ry, tc.wantY) << tc.y;
  }
}

TEST_F(InputTest, WheelLinesArriveAsButtonsFourToSeven) {
  struct Case {
    uint8_t action;
    int16_t delta;
    unsigned button;
    int presses;
  } cases[] = {
      {3, 120, 4, 3}, {3, 39, 4, 1},  {3, -39, 5, 1}, {3, -120, 5, 3},
      {4, 80, 7, 2},  {4, -40, 6, 1}, {3, 0, 0, 0},
  };
  platform().injectMouse(*capturer_, {0, 0, 100, 100, 0});
  for (const Case& c : cases) {
    platform().injectMouse(*capturer_, {c.action, 0, 100, 100, c.delta});
    // A left click marks the end of this case's buttons.
    platform().injectMouse(*capturer_, {1, 0, 100, 100, 0});
    platform().injectMouse(*capturer_, {2, 0, 100, 100, 0});
    std::vector<unsigned> got;
    XEvent ev;
    while (nextEvent(ev, [](const XEvent& e) { return e.type == ButtonPress; }) &&
           ev.xbutton.button != 1) {
      got.push_back(ev.xbutton.button);
    }
    EXPECT_EQ(got, std::vector<unsigned>(c.presses, c.button)) << c.action << " " << c.delta;
  }
}

TEST_F(InputTest, ClickWithHeldCtrlCarriesIt) {
  platform().key({true, 29, false, 0});
  platform().injectMouse(*capturer_, {1, 1, 50, 60, 0});
  XEvent ev;
  ASSERT_TRUE(nextEvent(ev, [](const XEvent& e) { return e.type == ButtonPress; }));
  EXPECT_EQ(ev.xbutton.button, 3u);
  EXPECT_EQ(ev.xbutton.x, 50);
  EXPECT_EQ(ev.xbutton.y, 60);
  EXPECT_TRUE(ev.xbutton.state & ControlMask);
}

TEST_F(InputTest, KeysGoByPositionAndAltGrLosesItsCtrl) {
  auto kc = [](unsigned evdev) { return evdev + 8; };
  // Ctrl+C: Ctrl is passed on (no translation) ahead of C.
  for (auto [pressed, scan] : {std::pair{true, 29}, {true, 46}, {false, 46}, {false, 29}}) {
    platform().key({pressed, static_cast<uint16_t>(scan), false, 0});
  }
  EXPECT_EQ(
      keyEvents(4),
      (std::vector<std::pair<int, unsigned>>{
          {KeyPress, kc(29)}, {KeyPress, kc(46)}, {KeyRelease, kc(46)}, {KeyRelease, kc(29)}}));
  // AltGr+Q as a PC keyboard sends it: left Ctrl, right Alt, Q; no Ctrl reaches X.
  platform().key({true, 29, false, 0});
  platform().key({true, 56, true, 0});
  platform().key({true, 16, false, 0});
  platform().key({false, 16, false, 0});
  platform().key({false, 29, false, 0});
  platform().key({false, 56, true, 0});
  // A lone Ctrl tap is passed on when released; right arrow has its own code.
  platform().key({true, 29, false, 0});
  platform().key({false, 29, false, 0});
  platform().key({true, 0x4d, true, 0});
  EXPECT_EQ(keyEvents(7), (std::vector<std::pair<int, unsigned>>{{KeyPress, kc(100)},
                                                                 {KeyPress, kc(16)},
                                                                 {KeyRelease, kc(16)},
                                                                 {KeyRelease, kc(100)},
                                                                 {KeyPress, kc(29)},
                                                                 {KeyRelease, kc(29)},
                                                                 {KeyPress, kc(106)}}));
}

TEST_F(InputTest, TypesTextThroughTheLayoutAndBorrowedKeys) {
  // é and € are not on the US layout: they go through key codes bound for the purpose. The
  // text goes at once: the desk loop paces typing.
  EXPECT_EQ(typeTimed("aB1 \xc3\xa9\xe2\x82\xac\tx\r\ny\xf0\x9f\x98\x80"),
            std::chrono::nanoseconds(0));
  EXPECT_EQ(keysyms(11), (std::vector<KeySym>{XK_a, XK_B, XK_1, XK_space, XK_eacute, 0x10020ac,
                                              XK_Tab, XK_x, XK_Return, XK_y, 0x101f600}));
}

TEST_F(InputTest, TypedTextIgnoresHeldShiftAndShiftIsHeldAgainAfterwards) {
  platform().key({true, 42, false, 0});
  typeTimed("ab");
  EXPECT_EQ(keysyms(2), (std::vector<KeySym>{XK_a, XK_b}));
  EXPECT_TRUE(pointerMask() & ShiftMask);
}

TEST_F(InputTest, TypedLettersKeepTheirCaseUnderCapsLock) {
  platform().key({true, 58, false, 0});
  platform().key({false, 58, false, 0});
  ASSERT_TRUE(pointerMask() & LockMask);
  typeTimed("aB!");
  EXPECT_EQ(keysyms(3), (std::vector<KeySym>{XK_a, XK_B, XK_exclam}));
}

// A key code typed earlier in the same text may still be unread when it would be bound anew;
// only that rebinding rests, once per code taken back.
TEST_F(InputTest, RebindingACodeTypedInTheSameTextRestsFirst) {
  std::string text;
  for (char32_t cp = 0x3B1; cp < 0x3B1 + 16; ++cp) base::utf8::append(text, cp);  // α...
  EXPECT_EQ(typeTimed(text), std::chrono::nanoseconds(0));
  // Sixteen codes are bound; the next text may take them back without rest, until it takes back
  // one it typed itself.
  std::string more;
  for (char32_t cp = 0x430; cp < 0x430 + 20; ++cp) base::utf8::append(more, cp);  // а...
  EXPECT_EQ(typeTimed(more), std::chrono::milliseconds(4 * 30));
}

TEST_F(InputTest, ReleaseInputLetsGoOfHeldKeysAndButtons) {
  platform().key({true, 42, false, 0});  // left Shift
  platform().key({true, 56, true, 0});   // AltGr
  platform().injectMouse(*capturer_, {1, 0, 10, 10, 0});
  EXPECT_TRUE(pointerMask() & (ShiftMask | Button1Mask));
  platform().releaseInput();
  EXPECT_EQ(pointerMask() & (ShiftMask | Mod1Mask | Mod5Mask | Button1Mask), 0u);
}

}  // namespace
}  // namespace remote::x11
