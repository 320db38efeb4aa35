/*
 * Checks the connect and end notices against a platform that only writes down what it is asked to
 * post. The tests build a fresh recorder and a Notices over it, drive showNotice and hideNotice,
 * and then look at the recorded text and title pairs. Together they pin the pairing rule: one
 * connect notice however often it is asked for, one end notice after it, and no end without a
 * connect.
 */
#include "remote/notice.h"

#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

namespace remote {
namespace {

// Records notify calls; everything else is inert.
class NotifyRecorder final : public Platform {
 public:
  std::vector<std::pair<std::string, std::string>> posted;  // text, title

  void notify(const std::string& text, const std::string& title) override {
    // The racing test posts from two threads, so the append needs the lock.
    std::lock_guard lock(mu_);
    posted.emplace_back(text, title);
  }
  void platformInit() override {}
  std::vector<Monitor> Monitors() override { return {}; }
  DisplayModesInfo DisplayModes(const std::string&) override { return {}; }
  base::Result<std::unique_ptr<Capturer>> NewCapturer(int, int, int, int) override {
    return base::Error("none");
  }
  void injectMouse(const Capturer&, const MouseEvent&) override {}
  void Key(const KeyEvent&) override {}
  void TypeText(std::string_view, std::stop_token) override {}
  void releaseInput() override {}
  uint32_t ClipboardSeq() override { return 0; }
  base::Result<std::string> GetClipboardText() override { return base::Error("none"); }
  bool SetClipboardText(std::string_view) override { return false; }
  bool ScreenCaptureAllowed() override { return true; }
  bool InputAllowed() override { return true; }
  base::Status RequestPermissions() override { return {}; }

 private:
  std::mutex mu_;
};

using Posted = std::vector<std::pair<std::string, std::string>>;

TEST(NoticesTest, ConnectThenEndPostsBothOnce) {
  NotifyRecorder p;
  Notices n(p);
  n.showNotice("Anna Berg");
  n.showNotice("Anna Berg");  // a second "session" message
  EXPECT_TRUE(n.noticeShown());
  n.hideNotice();
  n.hideNotice();
  EXPECT_EQ(p.posted,
            (Posted{{"Anna Berg ist mit diesem Mac verbunden.", "Quorvane-Fernwartung aktiv"},
                    {"Die Verbindung wurde beendet.", "Quorvane-Fernwartung beendet"}}));
}

TEST(NoticesTest, EmptyNameUsesQuorvane) {
  NotifyRecorder p;
  Notices n(p);
  // An empty name must not leave a gap at the start of the sentence; a fixed name stands in for
  // it.
  n.showNotice("");
  ASSERT_EQ(p.posted.size(), 1u);
  EXPECT_EQ(p.posted[0].first, "Quorvane ist mit diesem Mac verbunden.");
}

TEST(NoticesTest, EndWithoutConnectPostsNothing) {
  NotifyRecorder p;
  Notices n(p);
  n.hideNotice();
  EXPECT_TRUE(p.posted.empty());
}

TEST(NoticesTest, RacingShowAndHidePostEachAtMostOnce) {
  for (int round = 0; round < 50; ++round) {
    NotifyRecorder p;
    Notices n(p);
    {
      // Both threads are joined at the closing brace of this block, so posted can be read below
      // without the lock.
      std::jthread reader([&] { n.showNotice("T"); });
      std::jthread host([&] { n.hideNotice(); });
    }
    n.hideNotice();  // whichever order they ran in, the session now ends
    int connects = 0, ends = 0;
    // Anything that does not carry the connect title counts as an end, so a stray third kind of
    // notice would also fail the test.
    for (auto& [text, title] : p.posted) (title == kNoticeConnectTitle ? connects : ends)++;
    EXPECT_EQ(connects, 1);
    EXPECT_EQ(ends, 1);
    // Stops here when nothing was posted, since front() on an empty vector is undefined.
    ASSERT_FALSE(p.posted.empty());
    EXPECT_EQ(p.posted.front().second, kNoticeConnectTitle);
  }
}

}  // namespace
}  // namespace remote
