#include "remote/session/notice.h"

#include "testing/remote/fake_platform.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace remote {
namespace {

using Posted = std::vector<std::pair<std::string, std::string>>;

TEST(NoticesTest, ConnectThenEndPostsBothOnce) {
  FakePlatform p;
  Notices n(p);
  n.showNotice("Anna Berg");
  n.showNotice("Anna Berg");  // a second "session" message
  EXPECT_TRUE(n.noticeShown());
  n.hideNotice();
  n.hideNotice();
  EXPECT_EQ(p.notices(),
            (Posted{{"Anna Berg ist mit diesem Mac verbunden.", "Quorvane-Fernwartung aktiv"},
                    {"Die Verbindung wurde beendet.", "Quorvane-Fernwartung beendet"}}));
}

TEST(NoticesTest, EmptyNameUsesQuorvane) {
  FakePlatform p;
  Notices n(p);
  n.showNotice("");
  ASSERT_EQ(p.notices().size(), 1u);
  EXPECT_EQ(p.notices()[0].first, "Quorvane ist mit diesem Mac verbunden.");
}

TEST(NoticesTest, EndWithoutConnectPostsNothing) {
  FakePlatform p;
  Notices n(p);
  n.hideNotice();
  EXPECT_TRUE(p.notices().empty());
}

TEST(NoticesTest, RacingShowAndHidePostEachAtMostOnce) {
  for (int round = 0; round < 50; ++round) {
    FakePlatform p;
    Notices n(p);
    {
      std::jthread reader([&] { n.showNotice("T"); });
      std::jthread host([&] { n.hideNotice(); });
    }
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
