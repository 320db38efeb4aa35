// The GTK window under Xvfb, driven by a stand-in client: pixels read back from the X server,
// clicks and the window manager's close request sent as X events.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/base/fake_clock.h"
#include "velkor/window/ui.h"
#include "velkor/window/xdriver_test_util.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;

// A stand-in support client: the test sets its state; it records what the window asks.
// Lives in the test fixture, so that what it recorded outlasts the window, which owns only a
// forwarder to it.
class FakeClient : public WindowClient {
 public:
  void bind(std::function<void()> changed) { changed_ = std::move(changed); }

  void set(State st) {
    {
      std::lock_guard lock(mu_);
      state_ = std::move(st);
    }
    changed_();
  }
  void notify() { changed_(); }

  State state() override {
    State st;
    {
      std::lock_guard lock(mu_);
      ++stateReadCalls;
      st = state_;
    }
    cv_.notify_all();
    return st;
  }
  void run(std::stop_token st) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, st, [] { return false; });
  }
  void endSession() override {
    {
      std::lock_guard lock(mu_);
      ++endSessionCalls;
    }
    cv_.notify_all();
    if (holdEnd) holdEnd->wait();
  }
  void newPassword() override {
    {
      std::lock_guard lock(mu_);
      ++newPasswordCalls;
    }
    cv_.notify_all();
  }

  // Waits until `pred` holds over the counters; false after kPatience.
  bool waitFor(const std::function<bool(const FakeClient&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return pred(*this); });
  }
  int endSessions() {
    std::lock_guard lock(mu_);
    return endSessionCalls;
  }
  int stateReads() {
    std::lock_guard lock(mu_);
    return stateReadCalls;
  }

  int endSessionCalls = 0;
  int newPasswordCalls = 0;
  int stateReadCalls = 0;
  std::latch* holdEnd = nullptr;  // when set, endSession waits for it

 private:
  std::function<void()> changed_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  State state_;
};

class ForwardingClient : public WindowClient {
 public:
  explicit ForwardingClient(FakeClient& c) : c_(c) {}
  State state() override { return c_.state(); }
  void run(std::stop_token st) override { c_.run(st); }
  void endSession() override { c_.endSession(); }
  void newPassword() override { c_.newPassword(); }

 private:
  FakeClient& c_;
};

class GtkWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ensureXvfb(); }

  // Runs the window on this thread (GTK's main thread) while `drive` runs on another with the
  // fake client once it exists. Returns runGtkWindow's result.
  std::optional<int> run(State initial, std::function<void(FakeClient&)> drive) {
    WindowOptions options{
        .supportPhone = "+49 30 1234567",
        .clock = &clock_,
        .permissions = {.screenCaptureAllowed = [] { return true; },
                        .inputAllowed = [] { return true; },
                        .requestPermissions = [] { return base::Status(); }},
        .hooks = {.exitProcess =
                      [this](int status) {
                        {
                          std::lock_guard lock(mu_);
                          exits_.push_back(status);
                          endsAtExit_ = client_.endSessions();
                        }
                        exitCv_.notify_all();
                      },
                  .painted = [this](unsigned long xid, const View& v) { paints_.add(xid, v); }}};
    std::jthread driver;
    auto result = runGtkWindow(
        [&](std::function<void()> changed) {
          client_.bind(std::move(changed));
          client_.holdEnd = holdEnd_;
          client_.set(initial);
          driver = std::jthread([this, drive] { drive(client_); });
          return std::make_unique<ForwardingClient>(client_);
        },
        options);
    driver.join();
    return result;
  }

  // run(), with `drive` starting once the window shows `initial`; it gets that window.
  std::optional<int> runShown(const State& initial,
                              const std::function<void(FakeClient&, XWindow)>& drive) {
    return run(initial, [&](FakeClient& c) {
      XWindow w = paints_.waitShowing(viewOf(initial));
      ASSERT_NE(w, 0u);
      drive(c, w);
    });
  }

  // Waits until the window asked for the process to end.
  bool waitExit() {
    std::unique_lock lock(mu_);
    return exitCv_.wait_for(lock, kPatience, [&] { return !exits_.empty(); });
  }

  base::FakeClock clock_;
  PaintLog paints_;
  XDriver x_;
  FakeClient client_;
  std::latch* holdEnd_ = nullptr;
  std::mutex mu_;
  std::condition_variable exitCv_;
  std::vector<int> exits_;
  int endsAtExit_ = -1;
};

State idleState(std::string status = "Bereit", std::string password = "abcd1234") {
  State st;
  st.deviceId = "123456789";
  st.password = std::move(password);
  st.status = std::move(status);
  return st;
}

State sessionState() {
  return State{.deviceId = "123456789",
               .password = "abcd1234",
               .status = "Anna ist mit Ihrem Mac verbunden.",
               .technician = "Anna"};
}

TEST_F(GtkWindowTest, ShowsTheStateInItsColours) {
  auto result = runShown(sessionState(), [&](FakeClient& c, XWindow w) {
    Picture p = x_.shoot(w);
    ASSERT_EQ(p.w, kContentWidth);
    ASSERT_EQ(p.h, kContentHeight);

    // Band and accent line, away from the wordmark.
    EXPECT_EQ(p.at(5, 5), kColorBand);
    EXPECT_EQ(p.at(430, 60), kColorBand);
    EXPECT_EQ(p.at(5, kFrameAccent.top() + 1), kColorAccent);
    // The wordmark's white lettering on the band.
    EXPECT_GT(p.count(kFrameWordmark.x, kFrameWordmark.top(), kFrameWordmark.w, kFrameWordmark.h,
                      0xFFFFFF),
              200);
    // ID and password in the band's colour, the captions and footer muted, the status in the
    // session's accent colour and nowhere red.
    EXPECT_GT(p.count(kFrameID.x, kFrameID.top(), kFrameID.w, kFrameID.h, kColorBand), 50);
    EXPECT_GT(p.count(kFramePassword.x, kFramePassword.top(), kFramePassword.w, kFramePassword.h,
                      kColorBand),
              50);
    EXPECT_GT(p.count(kFrameCaptionID.x, kFrameCaptionID.top(), kFrameCaptionID.w,
                      kFrameCaptionID.h, kColorMuted),
              5);
    EXPECT_GT(
        p.count(kFrameFooter.x, kFrameFooter.top(), kFrameFooter.w, kFrameFooter.h, kColorMuted),
        20);
    const Frame& s = kFrameStatus;
    EXPECT_GT(p.count(s.x, s.top(), s.w, s.h, kColorAccent), 10);
    EXPECT_EQ(p.count(s.x, s.top(), s.w, s.h, kColorError), 0);

    State failed = sessionState();
    failed.error = true;
    failed.status = "Gerät gesperrt";
    c.set(failed);
    w = paints_.waitShowing(viewOf(failed));
    ASSERT_NE(w, 0u);
    p = x_.shoot(w);
    EXPECT_GT(p.count(s.x, s.top(), s.w, s.h, kColorError), 10);
    EXPECT_EQ(p.count(s.x, s.top(), s.w, s.h, kColorAccent), 0);

    State idle = idleState("Bereit – nennen Sie Quorvane ID und Passwort.", "7kq2m9xw");
    c.set(idle);
    w = paints_.waitShowing(viewOf(idle));
    ASSERT_NE(w, 0u);
    p = x_.shoot(w);
    EXPECT_GT(p.count(s.x, s.top(), s.w, s.h, kColorMuted), 10);
    EXPECT_EQ(p.count(s.x, s.top(), s.w, s.h, kColorAccent), 0);
    // QUORVANE_WINDOW_SHOT=path.png keeps this picture (the README's screenshot).
    if (const char* out = std::getenv("QUORVANE_WINDOW_SHOT")) p.savePng(out);
    x_.requestClose(w);
  });
  EXPECT_EQ(result, std::optional<int>(0));
}

TEST_F(GtkWindowTest, ControlsHoldTheViewOfEachState) {
  State states[] = {
      {},
      {.deviceId = "12345", .password = "", .status = "Verbinde mit Quorvane …", .technician = ""},
      sessionState(),
      {.deviceId = "123456789",
       .password = "abcd1234",
       .status = "",
       .technician = "Anna",
       .error = true},
  };
  auto result = run(states[0], [&](FakeClient& c) {
    XWindow w = 0;
    for (const State& st : states) {
      c.set(st);
      w = paints_.waitShowing(viewOf(st));
      ASSERT_NE(w, 0u) << st.deviceId;
    }
    // The very first state shows the placeholder and an empty password.
    EXPECT_EQ(viewOf(states[0]).idText, kNoDeviceID);
    x_.requestClose(w);
  });
  EXPECT_EQ(result, std::optional<int>(0));
}

TEST_F(GtkWindowTest, NewPasswordButtonAsksTheClient) {
  State idle = idleState();
  auto result = runShown(idle, [&](FakeClient& c, XWindow w) {
    auto [x, y] = centre(kFrameNewPassword);
    x_.click(w, x, y);
    EXPECT_TRUE(c.waitFor([](const FakeClient& f) { return f.newPasswordCalls == 1; }));
    x_.requestClose(w);
  });
  EXPECT_EQ(result, std::optional<int>(0));
  EXPECT_EQ(client_.endSessions(), 1);  // the quit path's
  EXPECT_TRUE(exits_.empty());
}

TEST_F(GtkWindowTest, EndButtonWithoutSessionEndsAndExitsAtOnce) {
  State idle = idleState();
  auto result = runShown(idle, [&](FakeClient& c, XWindow w) {
    auto [x, y] = centre(kFrameEnd);
    x_.click(w, x, y);
    ASSERT_TRUE(waitExit());
    x_.requestClose(w);  // the stand-in exit leaves the window up; close it for the next test
  });
  EXPECT_EQ(result, std::optional<int>(0));
  ASSERT_EQ(exits_, std::vector<int>{0});
  EXPECT_EQ(endsAtExit_, 1);  // the button's own end, not the quit path's
}

TEST_F(GtkWindowTest, EndButtonDuringSessionOnlyEndsTheSession) {
  auto result = runShown(sessionState(), [&](FakeClient& c, XWindow w) {
    auto [x, y] = centre(kFrameEnd);
    x_.click(w, x, y);
    EXPECT_TRUE(c.waitFor([](const FakeClient& f) { return f.endSessionCalls == 1; }));
    State ended = idleState("Sitzung beendet.", "wxyz9876");
    c.set(ended);
    w = paints_.waitShowing(viewOf(ended));
    ASSERT_NE(w, 0u);
    x_.requestClose(w);
  });
  EXPECT_EQ(result, std::optional<int>(0));
  EXPECT_TRUE(exits_.empty());
}

TEST_F(GtkWindowTest, ClosingDuringSessionEndsItBeforeTheWindowGoes) {
  std::latch hold(1);
  holdEnd_ = &hold;
  std::atomic<bool> returned{false};
  auto result = runShown(sessionState(), [&](FakeClient& c, XWindow w) {
    x_.requestClose(w);
    EXPECT_TRUE(c.waitFor([](const FakeClient& f) { return f.endSessionCalls == 1; }));
    // The window waits for the end (on the fake clock nothing times out meanwhile).
    EXPECT_FALSE(returned);
    hold.count_down();
  });
  returned = true;
  EXPECT_EQ(result, std::optional<int>(0));
  EXPECT_EQ(client_.endSessions(), 1);
  EXPECT_TRUE(exits_.empty());
}

TEST_F(GtkWindowTest, ClosingGivesUpOnAHangingEndAfterSixSeconds) {
  std::latch hold(1);
  holdEnd_ = &hold;
  auto result = runShown(sessionState(), [&](FakeClient& c, XWindow w) {
    // Let the start-up permission task finish its second first.
    clock_.blockUntilWaiters(1);
    clock_.advance(1s);
    x_.requestClose(w);
    ASSERT_TRUE(c.waitFor([](const FakeClient& f) { return f.endSessionCalls == 1; }));
    clock_.blockUntilWaiters(1);
    clock_.advance(kQuitWait - 1ms);
    clock_.blockUntilWaiters(1);
    clock_.advance(1ms);
    // The end still hangs: the process goes without waiting for it any further.
    EXPECT_TRUE(waitExit());
    hold.count_down();
  });
  EXPECT_EQ(result, std::optional<int>(0));
  EXPECT_EQ(exits_, std::vector<int>{0});
}

TEST_F(GtkWindowTest, EveryChangeIsOneRefresh) {
  State idle = idleState();
  auto result = runShown(idle, [&](FakeClient& c, XWindow w) {
    const int before = c.stateReads();
    for (int i = 0; i < 50; ++i) c.notify();
    EXPECT_TRUE(c.waitFor([&](const FakeClient& f) { return f.stateReadCalls >= before + 50; }));
    State last = idle;
    last.status = "zuletzt";
    c.set(last);
    EXPECT_NE(paints_.waitShowing(viewOf(last)), 0u);
    x_.requestClose(w);
  });
  EXPECT_EQ(result, std::optional<int>(0));
}

}  // namespace
}  // namespace velkor
