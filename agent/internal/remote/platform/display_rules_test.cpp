/*
 * Checks the lookup by name against two monitors of different sizes, so that a result taken from
 * the wrong entry would show.
 */
#include "remote/platform/display_rules.h"

#include <gtest/gtest.h>

namespace remote {
namespace {

TEST(DisplayRules, CurrentModeOnlyFindsTheNamedMonitor) {
  const std::vector<Monitor> mons = {
      {0, 0, 2560, 1600, true, "Bildschirm 1"},
      {2560, 0, 1920, 1080, false, "Bildschirm 2"},
  };
  const DisplayModesInfo second = currentModeOnly(mons, "Bildschirm 2");
  EXPECT_EQ(second.modes, (std::vector<Mode>{{1920, 1080}}));
  EXPECT_EQ(second.original, (Mode{1920, 1080}));
  EXPECT_EQ(second.driverModes, 1);
  // An unused number, an empty name and a lower-case initial must all miss, because names are
  // compared exactly.
  for (const char* unknown : {"Bildschirm 3", "", "bildschirm 1"}) {
    const DisplayModesInfo none = currentModeOnly(mons, unknown);
    EXPECT_TRUE(none.modes.empty()) << unknown;
    EXPECT_EQ(none.original, Mode{}) << unknown;
    EXPECT_EQ(none.driverModes, 0) << unknown;
  }
}

}  // namespace
}  // namespace remote
