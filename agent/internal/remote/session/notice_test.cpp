/*
 * Checks which notifications Notices posts, using a FakePlatform that records them. One test walks
 * tables of show and hide steps on a single thread; the other lets a show and a hide race over
 * many rounds, then hides once more so that every round ends with the connection over.
 */
#include "remote/session/notice.h"

#include "testing/remote/fake_platform.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace remote {
namespace {

using Posted = std::vector<std::pair<std::string, std::string>>;

TEST(NoticesTest, EachNoticeOncePerSession) {
  // A step shows the notice for the technician named, or (nullopt) hides it.
  using Steps = std::vector<std::optional<std::string>>;
  const struct Case {
    const char* name;
    Steps steps;
    Posted posted;
  } cases[] = {
      {"connect then end, each twice (a second \"session\" message)",
       {"Anna Berg", "Anna Berg", std::nullopt, std::nullopt},
       {{"Anna Berg ist mit diesem Mac verbunden.", "Quorvane-Fernwartung aktiv"},
        {"Die Verbindung wurde beendet.", "Quorvane-Fernwartung beendet"}}},
      {"empty name",
       {""},
       {{"Quorvane ist mit diesem Mac verbunden.", "Quorvane-Fernwartung aktiv"}}},
      {"end without connect", {std::nullopt}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform p;
    Notices n(p);
    for (const auto& step : c.steps) {
      if (step) {
        n.showNotice(*step);
      } else {
        n.hideNotice();
      }
      // The flag follows the last step even when that step posted nothing, so the step alone gives
      // the expected value.
      EXPECT_EQ(n.noticeShown(), step.has_value());
    }
    EXPECT_EQ(p.notices(), c.posted);
  }
}

TEST(NoticesTest, RacingShowAndHidePostEachAtMostOnce) {
  for (int round = 0; round < 50; ++round) {
    FakePlatform p;
    Notices n(p);
    {
      std::jthread reader([&] { n.showNotice("T"); });
      std::jthread host([&] { n.hideNotice(); });
    }
    // The jthreads joined at the brace above. A hide that ran before the show found the flag clear
    // and posted nothing, so this call posts the end; otherwise it returns without posting.
    n.hideNotice();  // whichever order they ran in, the session now ends
    int connects = 0, ends = 0;
    for (auto& [text, title] : p.notices()) (title == kNoticeConnectTitle ? connects : ends)++;
    EXPECT_EQ(connects, 1);
    EXPECT_EQ(ends, 1);
    ASSERT_FALSE(p.notices().empty());
    EXPECT_EQ(p.notices().front().second, kNoticeConnectTitle);
  }
}

}  // namespace
}  // namespace remote
