/*
 * Runs the display and permission functions against a FakeMac instead of the real system. A test
 * sets the fake's displays, grants or failures, takes a binding from it, calls the functions under
 * test on that binding and compares the answers. The fake also counts requests, prompts and
 * objects still alive, so side effects and releases are checked along with the return values.
 * Bindings built with an error or with some features switched off cover the paths for failed
 * loading and for older systems.
 */
#include "remote/platform/darwin/displays_darwin.h"

#include <gtest/gtest.h>

#include "remote/platform/darwin/permissions_darwin.h"
#include "testing/remote/platform/darwin/fake_mac.h"

namespace remote::darwin {
namespace {

// Origin and size are in points. The scale comes from modePixelW / modeW, so 2880 over 1440 gives
// 2; a modeW of 0 yields no ratio and the display counts with scale 1.
FakeDisplay display(uint32_t id, double x, double y, double w, double h, size_t modeW,
                    size_t modePixelW) {
  return {id, {{x, y}, {w, h}}, modeW, modePixelW};
}

// One row of the table. `main` need not name a listed display: with main 9 and displays 3 and 6,
// no monitor is marked as the main one.
struct MonitorCase {
  const char* name;
  std::vector<FakeDisplay> displays;
  uint32_t main;
  // Compared in order: the main display is expected first even where the system lists it second.
  std::vector<Monitor> want;
};

TEST(MonitorsTest, Table) {
  FakeDisplay noMode = display(4, 0, 0, 1024, 768, 0, 0);
  // Differs from a mode of width 0: here there is no mode at all to ask for a width.
  noMode.hasMode = false;
  const MonitorCase cases[] = {
      {"built-in retina",
       {display(1, 0, 0, 1440, 900, 1440, 2880)},
       1,
       {{0, 0, 2880, 1800, true, "Bildschirm 1"}}},
      {"second display left of the main one, listed first by the system",
       {display(2, -1920, 0, 1920, 1080, 1920, 1920), display(1, 0, 0, 1440, 900, 1440, 2880)},
       1,
       {{0, 0, 2880, 1800, true, "Bildschirm 1"}, {-1920, 0, 1920, 1080, false, "Bildschirm 2"}}},
      {"scale 1920/1366 rounds half up",
       {display(5, 0, 0, 1366, 768, 1366, 1920)},
       5,
       {{0, 0, 1920, 1079, true, "Bildschirm 5"}}},
      {"negative and fractional origin drops the fraction toward zero",
       {display(3, -1280.0, -0.0, 800, 600, 800, 800), display(6, -1280.7, 10.9, 800, 600, 0, 0)},
       9,
       {{-1280, 0, 800, 600, false, "Bildschirm 3"}, {-1280, 10, 800, 600, false, "Bildschirm 6"}}},
      {"mode without width or no mode counts with scale 1",
       {display(7, 0, 0, 1024, 768, 0, 2048), noMode},
       7,
       {{0, 0, 1024, 768, true, "Bildschirm 7"}, {0, 0, 1024, 768, false, "Bildschirm 4"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each row keeps the release counts of one row out of the next.
    FakeMac mac;
    mac.displays = c.displays;
    mac.mainDisplay = c.main;
    auto b = mac.binding();
    EXPECT_EQ(monitors(*b), c.want);
    EXPECT_EQ(mac.live(), 0);  // every copied mode was released
    EXPECT_EQ(mac.badReleases, 0);
  }
}

// A display is configured throughout, so the empty results come from the failed binding or the
// failed list call and not from a Mac without displays.
TEST(MonitorsTest, NoDisplaysFailedListOrFailedBindingGiveNothing) {
  FakeMac mac;
  mac.displays = {display(1, 0, 0, 1440, 900, 1440, 2880)};
  mac.mainDisplay = 1;
  auto failed = mac.binding(base::Error("CoreGraphics: weg"));
  EXPECT_TRUE(monitors(*failed).empty());
  EXPECT_TRUE(activeDisplays(*failed).empty());
  EXPECT_FALSE(displayAt(*failed, 0, 0).found);
  DisplayModesInfo none = displayModes(*failed, "Bildschirm 1");
  EXPECT_TRUE(none.modes.empty());
  EXPECT_EQ(none.original, Mode{});
  EXPECT_EQ(none.driverModes, 0);

  mac.listError = 1001;
  auto b = mac.binding();
  EXPECT_TRUE(monitors(*b).empty());
}

TEST(MonitorsTest, AtMostSixteenDisplaysEvenWhenTheSystemClaimsMore) {
  FakeMac mac;
  // Ids start at 1 and follow the list order, so the sixteenth entry has id 16 and the last check
  // shows that the first sixteen were kept.
  for (uint32_t i = 1; i <= 20; ++i)
    mac.displays.push_back(display(i, i * 100.0, 0, 100, 100, 0, 0));
  mac.mainDisplay = 1;
  mac.listCountOverride = 40;  // a count larger than the array must not be trusted
  auto b = mac.binding();
  auto list = activeDisplays(*b);
  // Stops the test on a wrong size, because back() needs a list that is not empty.
  ASSERT_EQ(list.size(), 16u);
  EXPECT_EQ(list.back().id, 16u);
}

// Both origins become (-1280, 0) once the fraction is dropped, so the lookup has two candidates
// and must return the one listed first.
TEST(DisplayAtTest, FirstDisplayWithThatOriginWins) {
  FakeMac mac;
  mac.displays = {display(3, -1280.4, -0.0, 800, 600, 800, 1600),
                  display(8, -1280.0, 0.0, 1024, 768, 0, 0)};  // mirrored
  auto b = mac.binding();
  DisplayHit hit = displayAt(*b, -1280, 0);
  ASSERT_TRUE(hit.found);
  EXPECT_EQ(hit.id, 3u);
  // The hit keeps the exact bounds; only the comparison uses the whole-number origin.
  EXPECT_DOUBLE_EQ(hit.bounds.origin.x, -1280.4);
  EXPECT_DOUBLE_EQ(hit.scale, 2.0);
  // A miss has scale 0, so a caller must look at `found` before dividing by the scale.
  DisplayHit miss = displayAt(*b, 0, 0);
  EXPECT_FALSE(miss.found);
  EXPECT_EQ(miss.id, 0u);
  EXPECT_EQ(miss.scale, 0.0);
}

// The display is looked up by its monitor name, and its one mode is the size in pixels: 1440 x 900
// at scale 2 gives 2880 x 1800. A name that matches no display gives no modes.
TEST(DisplayModesTest, CurrentSizeIsTheOnlyMode) {
  FakeMac mac;
  mac.displays = {display(1, 0, 0, 1440, 900, 1440, 2880)};
  mac.mainDisplay = 1;
  auto b = mac.binding();
  DisplayModesInfo info = displayModes(*b, "Bildschirm 1");
  EXPECT_EQ(info.modes, (std::vector<Mode>{{2880, 1800}}));
  EXPECT_EQ(info.original, (Mode{2880, 1800}));
  EXPECT_EQ(info.driverModes, 1);
  EXPECT_TRUE(displayModes(*b, "Bildschirm 2").modes.empty());
}

// Each missing permission is asked for once and a granted one is not asked for, which the four
// combinations show independently for screen and input.
TEST(PermissionsTest, ChecksAndPrompts) {
  struct Case {
    const char* name;
    bool screen, input;
    int wantScreenRequests, wantAxPrompts;
  } cases[] = {
      {"both granted", true, true, 0, 0},
      {"only accessibility missing", true, false, 0, 1},
      {"only screen recording missing", false, true, 1, 0},
      {"both missing", false, false, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMac mac;
    mac.screenAllowed = c.screen;
    mac.inputAllowed = c.input;
    auto b = mac.binding();
    EXPECT_EQ(screenCaptureAllowed(*b), c.screen);
    EXPECT_EQ(inputAllowed(*b), c.input);
    // Success means that the requests went out, not that the user granted anything: it is also
    // expected with both permissions missing.
    EXPECT_TRUE(requestPermissions(*b));
    EXPECT_EQ(mac.screenRequests, c.wantScreenRequests);
    EXPECT_EQ(mac.axPrompts, c.wantAxPrompts);
    if (c.wantAxPrompts) {
      // The options must hold exactly one entry, the prompt key set to true.
      EXPECT_EQ(mac.dictCount, 1);
      EXPECT_EQ(mac.dictKey, FakeMac::kPromptKey);
      EXPECT_EQ(mac.dictValue, FakeMac::kTrue);
      EXPECT_TRUE(mac.dictCallbacksOk);
    }
    EXPECT_EQ(mac.live(), 0);  // the options dictionary was released
  }
}

// The screen request comes first, so it is counted even though the accessibility step then fails
// and its error is returned.
TEST(PermissionsTest, MissingConstantsFailAfterTheScreenRequest) {
  FakeMac mac;
  mac.screenAllowed = false;
  mac.inputAllowed = false;
  FakeMac::Options opts;
  opts.dataSymbols = false;
  auto b = mac.binding(opts);
  auto st = requestPermissions(*b);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Konstanten für Bedienungshilfen fehlen");
  EXPECT_EQ(mac.screenRequests, 1);
  EXPECT_EQ(mac.axPrompts, 0);
}

TEST(PermissionsTest, NullDictionaryMeansNoPromptAndNoError) {
  FakeMac mac;
  mac.inputAllowed = false;
  mac.dictionaryFails = true;
  auto b = mac.binding();
  EXPECT_TRUE(requestPermissions(*b));
  EXPECT_EQ(mac.axPrompts, 0);
}

// Without the screen capture check functions the permission counts as given, even though the fake
// denies it, and nothing is requested.
TEST(PermissionsTest, OlderSystemsAndFailedBinding) {
  FakeMac mac;
  mac.screenAllowed = false;
  FakeMac::Options opts;
  opts.screenCaptureChecks = false;
  auto old = mac.binding(opts);
  EXPECT_TRUE(screenCaptureAllowed(*old));
  EXPECT_TRUE(requestPermissions(*old));
  EXPECT_EQ(mac.screenRequests, 0);

  // With a failed binding the two checks differ: screen capture reports allowed, input reports
  // denied. The request passes on the binding's own error.
  auto failed = mac.binding(base::Error("CoreGraphics: weg"));
  EXPECT_TRUE(screenCaptureAllowed(*failed));
  EXPECT_FALSE(inputAllowed(*failed));
  auto st = requestPermissions(*failed);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "CoreGraphics: weg");
}

}  // namespace
}  // namespace remote::darwin
