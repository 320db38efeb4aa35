/*
 * Drives the macOS backend through its public interface with a fake of the system frameworks, a
 * fake clock and a recording spawn function, so no real display, clipboard or osascript is
 * touched. The tests follow a call from the interface down to what the fake saw, and fake state
 * back up to the returned values.
 */
#include "remote/platform/darwin/backend_darwin.h"

#include <gtest/gtest.h>

#include "remote/platform/darwin/notices_darwin.h"
#include "remote/session/notice.h"
#include "testing/base/fake_clock.h"
#include "testing/remote/platform/darwin/fake_mac.h"

namespace remote::darwin {
namespace {

using Argv = std::vector<std::string>;

// Members are built in the order they are declared: the binding comes from mac_, and platform_
// keeps references to the binding and the clock, while its lambda uses started_ and spawnFails_.
// platform_ therefore has to stay last, which also makes it the first to be destroyed.
class DarwinPlatformTest : public ::testing::Test {
 protected:
  DarwinPlatformTest() {
    mac_.displays = {{1, {{0, 0}, {1440, 900}}, 1440, 2880},
                     {2, {{-1280, 0}, {1280, 1024}}, 1280, 1280}};
    mac_.mainDisplay = 1;
  }
  FakeMac mac_;
  std::unique_ptr<Binding> binding_ = mac_.binding();
  base::FakeClock clock_;
  std::vector<Argv> started_;
  bool spawnFails_ = false;
  DarwinPlatform platform_{*binding_, clock_, [this](const Argv& argv) -> base::Status {
                             // Recorded before the failure is decided, so a failed start still
                             // shows up in started_.
                             started_.push_back(argv);
                             if (spawnFails_) return base::Error("kein osascript");
                             return {};
                           }};
};

// Escaping in two passes, quotes first, would double the backslashes just added. Shell characters
// stay as they are, because the script reaches osascript as an argument and not through a shell.
TEST(AppleScriptQuoteTest, EscapesBackslashesAndQuotesInOnePass) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", R"("")"},
               {"Anna", R"("Anna")"},
               {R"(Eve "the" admin)", R"("Eve \"the\" admin")"},
               {R"(a\b)", R"("a\\b")"},
               {R"(\")", R"("\\\"")"},
               {"$(rm -rf ~); `id`", R"("$(rm -rf ~); `id`")"}};
  for (const auto& c : cases) EXPECT_EQ(appleScriptQuote(c.in), c.want) << c.in;
}

TEST_F(DarwinPlatformTest, NoticesStartOsascriptWithTheScriptAsOneArgument) {
  Notices notices(platform_);
  notices.showNotice(R"(Eve "x" \y)");
  spawnFails_ = true;  // a missing osascript is ignored
  notices.hideNotice();
  EXPECT_EQ(
      started_,
      (std::vector<Argv>{
          {"/usr/bin/osascript", "-e",
           R"(display notification "Eve \"x\" \\y ist mit diesem Mac verbunden." with title "Quorvane-Fernwartung aktiv")"},
          {"/usr/bin/osascript", "-e",
           R"(display notification "Die Verbindung wurde beendet." with title "Quorvane-Fernwartung beendet")"}}));
}

TEST_F(DarwinPlatformTest, CaptureAndInputThroughTheSeam) {
  auto monitors = platform_.monitors();
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(monitors[1], (Monitor{-1280, 0, 1280, 1024, false, "Bildschirm 2"}));
  EXPECT_EQ(platform_.displayModes("Bildschirm 2").original, (Mode{1280, 1024}));

  // The bitmap info has byte order 2 and alpha first, which is already the frame's layout, so the
  // fill value 3 must arrive unchanged.
  FakeImage img{1280, 1024, 4 * 1280, 32, (2u << 12) | 2, std::vector<uint8_t>(4 * 1280 * 1024, 3)};
  mac_.image = img;
  auto cap = platform_.newCapturer(-1280, 0, 1280, 1024);
  ASSERT_TRUE(cap);
  auto buf = (*cap)->capture();
  ASSERT_TRUE(buf);
  // The blue byte of the last pixel, which shows that the copy reached the final row and column.
  EXPECT_EQ((*buf)[4 * (1280 * 1023 + 1279)], 3);
  EXPECT_EQ(mac_.imagesOfDisplay, (std::vector<uint32_t>{2}));

  platform_.injectMouse(**cap, MouseEvent{1, 0, 100, 10, 0});
  platform_.key(KeyEvent{true, 30, false, 0});
  auto posted = mac_.posted();
  ASSERT_EQ(posted.size(), 2u);
  // The second display starts at x = -1280, so picture column 100 lies at -1280 + 100 = -1180.
  EXPECT_DOUBLE_EQ(posted[0].at.x, -1180);
  EXPECT_DOUBLE_EQ(posted[0].at.y, 10);
  EXPECT_EQ(posted[1].key, 0);
  (*cap)->close();
}

TEST_F(DarwinPlatformTest, ClipboardThroughTheSeam) {
  mac_.changeCount = 0x1'0000'0005;
  EXPECT_EQ(platform_.clipboardSeq(), 5u);  // the low 32 bits
  // No text on the pasteboard must come back as an error.
  mac_.pasteboardText.reset();
  EXPECT_FALSE(platform_.getClipboardText());
  EXPECT_TRUE(platform_.setClipboardText("hallo"));
  auto text = platform_.getClipboardText();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "hallo");
}

}  // namespace
}  // namespace remote::darwin
