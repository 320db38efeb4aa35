/*
 * Exercises the desk loop against a fake platform and a clock that moves only when a test moves
 * it, so pacing, timeouts and typing rests can be checked to the millisecond. The usual path is to
 * start a session, change the fake screen or send an event, run the clock, then drain the outgoing
 * queue and inspect what the loop put there. Tests have to acknowledge frames themselves: with two
 * outstanding the loop stops sending, and a later expectation would meet an empty queue. Draining
 * also matters because each check assumes that earlier messages are already gone.
 */
#include "remote/session/desk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "testing/remote/desk_fixture.h"
#include "testing/remote/fake_platform.h"
#include "testing/remote/log_capture.h"
#include "testing/remote/step_clock.h"

namespace remote {
namespace {

using namespace std::chrono_literals;

constexpr int kW = 320, kH = 200;

Monitor primary() {
  return {0, 0, kW, kH, true, "Bildschirm 1"};
}
// Sits directly to the right of the primary and differs from it in both width and height, so a
// picture or an info message from the wrong display cannot pass for the right one.
Monitor second() {
  return {kW, 0, 256, 128, false, "Bildschirm 2"};
}

// The first byte of a message is its kind and the text follows it, so the message must not be
// empty.
std::string text(const Message& m) {
  return {m.begin() + 1, m.end()};
}

// Builds the payload alone: unlike the messages text() reads, it carries no kind byte, because the
// kind is passed to send() separately.
Message control(const std::string& json) {
  Message m(json.begin(), json.end());
  return m;
}

// desk_ is declared last because it is built from references to fake_ and clock_; members are
// destroyed in reverse order, so both outlive it.
class DeskLoopTest : public testing::Test {
 protected:
  void SetUp() override { fake_.setDisplays({FakePlatform::makeDisplay(primary(), 1)}); }
  // Some tests have already stopped the loop themselves, so this may be a second stop().
  void TearDown() override { desk_.stop(); }

  int count(const std::vector<Message>& msgs, uint8_t k) {
    int n = 0;
    for (const auto& m : msgs) n += m[0] == k;
    return n;
  }
  void sendControl(const std::string& json) { desk_.send(kind::kControl, control(json)); }
  // Starts on a screen that changes all the time and lets the loop send frames 1 and 2, neither
  // acknowledged; returns what it queued after the greeting (frame 2).
  std::vector<Message> startWithTwoUnacked() {
    // Frame 1 goes out at 0 ms and frame 2 at 33 ms, within the 40 ms run. Then sent - acked is 2
    // - 0, which reaches kMaxUnacked, and the loop holds back further frames although the screen
    // keeps changing.
    desk_.start();
    fake_.animate(0, true);
    desk_.drain();
    clock_.runFor(40ms);
    return desk_.drain();
  }
  // The viewer's canvas shows display `index` within the JPEG tolerance at quality 70.
  void expectPictureShown(size_t index, int w, int h) {
    // The callers pass the drained messages through desk_.frames() before they come here. A failed
    // ASSERT leaves just this helper, not the calling test.
    auto pic = fake_.picture(index);
    ASSERT_TRUE(pic);
    EXPECT_LT(desk_.viewer().meanError(pic->data(), w, h), 4.0);
  }

  FakePlatform fake_;
  StepClock clock_;
  DeskFixture desk_{fake_, clock_};
};

TEST_F(DeskLoopTest, ConnectSendsInfoThenCompleteFrameOfThePicture) {
  // Has to exist before start(), since the display line is logged while the first capturer is
  // being set up.
  LogCapture log;
  desk_.start();
  auto msgs = desk_.drain();
  ASSERT_EQ(msgs.size(), 2u);
  // The order is fixed by the loop: ensureCapturer() queues the info before the first capture, and
  // it sets the force flag that makes frame 1 complete.
  ASSERT_EQ(msgs[0][0], kind::kInfo);
  EXPECT_EQ(
      text(msgs[0]),
      R"({"monitors":[{"x":0,"y":0,"w":320,"h":200,"primary":true,"name":"Bildschirm 1"}],)"
      R"("selected":0,"width":320,"height":200,"desktop":"Default","modes":[{"w":320,"h":200}],)"
      R"("original":{"w":320,"h":200},"changed":false})");
  auto f = desk_.frames(msgs);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].number, 1u);
  EXPECT_TRUE(f[0].complete());
  expectPictureShown(0, kW, kH);
  EXPECT_EQ(desk_.sent().load(), 1u);
  EXPECT_EQ(fake_.initCalls(), 1);
  EXPECT_NE(log.lines().find("Fernsteuerung: Bildschirm 1 (macOS) 320x200, 1 mögliche Auflösungen "
                             "von 1 Treiber-Modi (gespeichert 320x200)\n"),
            std::string::npos);
}

TEST_F(DeskLoopTest, InfoLeavesOutEmptyModes) {
  auto d = FakePlatform::makeDisplay(primary(), 1);
  d.modes = {};
  fake_.setDisplays({d});
  desk_.start();
  auto msgs = desk_.drain();
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(text(msgs[0]).find("modes"), std::string::npos);
  EXPECT_NE(text(msgs[0]).find(R"("desktop":"Default","original":{"w":0,"h":0},"changed":false})"),
            std::string::npos);
}

TEST_F(DeskLoopTest, UnchangedScreenSendsNothingAndChangeSendsOnlyItsTile) {
  desk_.start();
  ASSERT_EQ(desk_.frames(desk_.drain()).size(), 1u);
  desk_.ack(1);
  int before = fake_.captures();
  clock_.runFor(1s);
  EXPECT_TRUE(desk_.drain().empty());
  // Re-checks every 40 ms after the 33 ms pacing: about 25 captures a second.
  EXPECT_GE(fake_.captures() - before, 20);
  EXPECT_LE(fake_.captures() - before, 26);

  // The patch covers columns 130 to 139 and rows 70 to 89 and lies inside one tile. Changing a
  // single one of a pixel's four bytes is enough for the differ to report it.
  fake_.paint(0, [](uint8_t* p, int w, int) {
    for (int y = 70; y < 90; ++y)
      for (int x = 130; x < 140; ++x) p[(y * w + x) * 4 + 1] = 0;
  });
  clock_.runFor(100ms);
  auto f = desk_.frames(desk_.drain());
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].number, 2u);
  ASSERT_EQ(f[0].tiles.size(), 1u);
  EXPECT_EQ(f[0].tiles[0].r, (Rect{128, 64, 192, 128}));
  expectPictureShown(0, kW, kH);
}

// A still period, then changes at given offsets from its end; when frames go out (offsets too).
struct ChangeCase {
  const char* name;
  bool signal;  // the capturer reports changes
  std::vector<std::chrono::milliseconds> changes;
  std::chrono::milliseconds acksFrom;  // the viewer acknowledges every frame from then on
  int stillCaptures;                   // captures during the still period
  std::vector<std::chrono::milliseconds> frames;
};

// Each case starts a new session on the same fixture. With a signal, the still 4500 ms contain the
// re-checks at 1000, 2000, 3000 and 4000 ms, hence 4 captures. Without one, captures fall at 33 +
// 40 k ms for k = 0 to 111, hence 112.
TEST_F(DeskLoopTest, CapturesWhenTheCapturerSaysTheScreenChanged) {
  constexpr auto kStill = 4500ms;
  const ChangeCase cases[] = {
      {"ChangeAfterStillPeriodAtOnce", true, {0ms}, -1ms, 4, {0ms}},
      {"TwoChanges10msApartAtOnceAnd33msLater", true, {0ms, 10ms}, -1ms, 4, {0ms, 33ms}},
      {"ChangeWithTwoUnackedWaitsForTheAck", true, {0ms, 10ms}, 250ms, 4, {0ms, 250ms}},
      {"NoSignalOnlyTheSecondlyRecheck", true, {}, -1ms, 4, {}},
      // 33 ms pacing after the first frame, then a capture every 40 ms: at 33 + 40 k ms, so the
      // still period's last one is at 4473 ms and both changes show at 4513 ms.
      {"WithoutSignalPollsEvery40ms", false, {0ms, 10ms}, -1ms, 112, {13ms}},
  };
  int shade = 0;
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.signalChanges(c.signal);
    desk_.start();
    ASSERT_EQ(desk_.frames(desk_.drain()).size(), 1u);
    // A negative acksFrom means the viewer acknowledges from the start. Otherwise frame 1 stays
    // open, so the first change brings the count to two and the second has to wait for the
    // acknowledgement.
    if (c.acksFrom < 0ms) desk_.ack(1);

    std::vector<std::chrono::milliseconds> got;
    base::Clock::time_point t0;
    // Notes the current offset once for each frame found, so it must run after every clock
    // movement; a frame collected late would be given a later time. It needs t0, which is set at
    // the end of the still period.
    auto collect = [&] {
      const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - t0);
      for (size_t i = desk_.frames(desk_.drain()).size(); i > 0; --i) got.push_back(at);
      if (at >= c.acksFrom) desk_.acked().store(desk_.sent().load());
    };
    // Goes from one deadline of the loop to the next instead of jumping to `end`, so that each
    // frame is collected at the moment it was sent.
    auto runUntil = [&](base::Clock::time_point end) {
      while (clock_.deadline() <= end) {
        clock_.step();
        collect();
      }
      clock_.advance(end - clock_.now());
    };

    int before = fake_.captures();
    clock_.runFor(kStill);
    EXPECT_EQ(fake_.captures() - before, c.stillCaptures);
    EXPECT_TRUE(desk_.drain().empty());
    t0 = clock_.now();

    // Changes and the first acknowledgement are merged and sorted because the clock can only be
    // run forward.
    std::vector<std::chrono::milliseconds> events = c.changes;
    if (c.acksFrom >= 0ms) events.push_back(c.acksFrom);
    std::sort(events.begin(), events.end());
    for (auto at : events) {
      runUntil(t0 + at);
      const bool frameNow = std::find(c.frames.begin(), c.frames.end(), at) != c.frames.end();
      // Read before painting: the paint may wake the loop at once, and a count taken afterwards
      // could already include the capture that is waited for below.
      const int captures = fake_.captures();
      if (std::find(c.changes.begin(), c.changes.end(), at) != c.changes.end()) {
        fake_.paint(0, [&](uint8_t* p, int w, int) {
          // Flips one byte per pixel in a column of its own. shade keeps counting across the
          // cases, so no change undoes an earlier one.
          for (int y = 0; y < 8; ++y) p[(y * w + 8 * shade) * 4] ^= 0xff;
        });
        ++shade;
      }
      // The count is stored before the wake signal, as the woken loop reads it straight away; in
      // the opposite order it could still see two open frames and go back to waiting.
      if (at == c.acksFrom) {
        desk_.acked().store(desk_.sent().load());
        ASSERT_TRUE(desk_.wake().try_push(WakeSignal{}));
      }
      if (frameNow) {
        // The loop wakes by itself; the real-time limit only ends a failing case.
        ASSERT_TRUE(fake_.waitCaptures(captures + 1, 5s));
        // A capture comes before its comparison, encoding and queueing, so the capture count alone
        // does not show that the frame can be drained.
        clock_.settle();
      } else if (at == c.acksFrom) {
        clock_.settle();
      }
      collect();
    }
    runUntil(t0 + 300ms);
    EXPECT_EQ(got, c.frames);
  }
}

TEST_F(DeskLoopTest, SilentViewerGetsTwoFramesThenACompleteOneAfterGivingUp) {
  desk_.start();
  fake_.animate(0, true);
  const auto t0 = clock_.now();  // frame 1 was captured now
  auto first = desk_.frames(desk_.drain());
  ASSERT_EQ(first.size(), 1u);
  clock_.runFor(40ms);  // frame 2 at 33 ms
  auto second = desk_.frames(desk_.drain());
  ASSERT_EQ(second.size(), 1u);
  EXPECT_FALSE(second[0].complete());

  // Nothing until the first 100 ms step that ends more than 3 s after the last capture.
  while (desk_.frames(desk_.drain()).empty()) {
    // Ends the test if the loop never gives up. The steps after frame 2 end at 133, 233 and so on
    // up to 3033 ms, which is exactly 3 s and not yet more than that, so the frame is due at 3133
    // ms.
    ASSERT_LE(clock_.now() - t0, 3300ms);
    clock_.step();
  }
  EXPECT_GT(clock_.now() - t0, 33ms + 3s);
  EXPECT_LE(clock_.now() - t0, 33ms + 3100ms);
}

TEST_F(DeskLoopTest, GiveUpSendsCompleteFrameAndOneMore) {
  startWithTwoUnacked();
  // The clock stands at 40 ms, so this reaches 3140 ms, just past the giving up at 3133 ms. The
  // loop then counts frame 2 as acknowledged, which leaves room for frames 3 and 4 before it
  // stalls again.
  clock_.runFor(3100ms);
  auto after = desk_.frames(desk_.drain());
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(after[0].complete());
  EXPECT_EQ(after[0].number, 3u);
  expectPictureShown(0, kW, kH);
  clock_.runFor(40ms);
  auto more = desk_.frames(desk_.drain());
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(more[0].number, 4u);
  EXPECT_FALSE(more[0].complete());
  clock_.runFor(1s);
  EXPECT_TRUE(desk_.drain().empty());
}

TEST_F(DeskLoopTest, AckAboveSentStallsUntilGiveUp) {
  desk_.start();
  fake_.animate(0, true);
  desk_.drain();
  desk_.ack(7);  // sent is 1: 1 - 7 mod 2^32 is far above 2
  clock_.runFor(2900ms);
  EXPECT_TRUE(desk_.drain().empty());
  // The last capture was at 0 ms, so the first wait step to end beyond 3 s does so between 2900
  // and 3200 ms. Giving up sets acked back to sent, which is 1, and numbering goes on with 2.
  clock_.runFor(300ms);
  auto f = desk_.frames(desk_.drain());
  ASSERT_FALSE(f.empty());
  EXPECT_TRUE(f[0].complete());
  EXPECT_EQ(f[0].number, 2u);
}

TEST_F(DeskLoopTest, AckWakesTheWaitAtOnce) {
  ASSERT_EQ(desk_.frames(startWithTwoUnacked()).size(), 1u);
  const auto t = clock_.now();
  // The clock is at 40 ms and pacing allows the next frame at 66 ms. Without the wake the loop
  // would sleep out its 100 ms step until 133 ms, beyond the end of this run.
  desk_.ack(2);
  clock_.runFor(33ms);
  EXPECT_EQ(desk_.frames(desk_.drain()).size(), 1u);
  EXPECT_LE(clock_.now() - t, 40ms);
}

TEST_F(DeskLoopTest, RefreshWithTwoOutstandingSendsInfoAndCompleteFrameAtOnce) {
  startWithTwoUnacked();
  ASSERT_EQ(desk_.sent().load(), 2u);
  // The upper-case key is deliberate in effect: key names match regardless of case, whereas the
  // command's value does not, as "Refresh" shows in the malformed input test. The refresh itself
  // marks both open frames as acknowledged, or the new picture would be held back.
  sendControl(R"({"CMD":"refresh"})");
  clock_.runFor(33ms);  // at most the pacing after the last frame, not the 100 ms wait step
  auto msgs = desk_.drain();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0][0], kind::kInfo);
  auto f = desk_.frames(msgs);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_TRUE(f[0].complete());
  EXPECT_EQ(f[0].number, 3u);
}

// Over a slow line the viewer's first controls reach a loop that already rests on the change
// signal of a still screen. A control that replaces the capturer ends that wait: the signal it
// waited on went with the old capturer, and the viewer waits for a complete picture.
TEST_F(DeskLoopTest, AControlReplacingTheCapturerDuringAStillWaitIsAnsweredAtOnce) {
  // Selecting the display already shown and asking for a 0x0 resolution change nothing about the
  // screen, but both still drop the capturer and build a new one.
  for (const char* json : {R"({"cmd":"refresh"})", R"({"cmd":"monitor","value":0})",
                           R"({"cmd":"resolution","w":0,"h":0})"}) {
    SCOPED_TRACE(json);
    fake_.signalChanges(true);
    desk_.start();
    ASSERT_EQ(desk_.frames(desk_.drain()).size(), 1u);
    desk_.ack(1);
    // Takes the loop well past the 33 ms pacing, so that the answer needs no further clock
    // movement.
    clock_.runFor(500ms);
    ASSERT_TRUE(desk_.drain().empty());
    const auto t = clock_.now();
    sendControl(json);
    auto f = desk_.nextFrame(2s);
    ASSERT_TRUE(f) << "no frame while the clock stood still";
    EXPECT_TRUE(f->complete());
    EXPECT_EQ(clock_.now(), t);
  }
}

TEST_F(DeskLoopTest, QualityTakesTenToNinetyFiveAndForcesACompleteFrame) {
  struct Case {
    int value;
    int want;
    bool complete;
  };
  // The values lie on and just outside both limits. Every session starts at the default of 70,
  // which a refused value leaves in place without a frame, since the screen itself is still.
  for (Case c : {Case{9, 70, false}, Case{10, 10, true}, Case{95, 95, true}, Case{96, 70, false}}) {
    SCOPED_TRACE(c.value);
    desk_.start();
    desk_.drain();
    desk_.ack(1);
    sendControl(R"({"cmd":"quality","value":)" + std::to_string(c.value) + "}");
    clock_.runFor(100ms);
    EXPECT_EQ(desk_.loop().quality(), c.want);
    EXPECT_EQ(desk_.frames(desk_.drain()).size(), c.complete ? 1u : 0u);
  }
}

TEST_F(DeskLoopTest, MonitorOutOfRangeSelectsThePrimary) {
  fake_.setDisplays(
      {FakePlatform::makeDisplay(primary(), 1), FakePlatform::makeDisplay(second(), 2)});
  desk_.start();
  desk_.drain();
  desk_.ack(1);
  struct Case {
    std::string value;
    int selected;
    int width;
  };
  // "2" is one past the last index, "-1" is negative and the last value does not fit an int; each
  // ends up as display 0. "1" comes in between so that the fallback is a real switch. The final
  // case stays on display 0 and still gets an info and a complete frame.
  for (const Case& c : {Case{"1", 1, 256}, Case{"2", 0, 320}, Case{"1", 1, 256}, Case{"-1", 0, 320},
                        Case{"99999999999", 0, 320}}) {
    SCOPED_TRACE(c.value);
    sendControl(R"({"cmd":"monitor","value":)" + c.value + "}");
    clock_.runFor(40ms);
    auto msgs = desk_.drain();
    ASSERT_FALSE(msgs.empty());
    ASSERT_EQ(msgs[0][0], kind::kInfo);
    auto info = base::json::parseObject(text(msgs[0]));
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)["selected"], c.selected);
    EXPECT_EQ((*info)["width"], c.width);
    auto f = desk_.frames(msgs);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(f[0].complete());
    EXPECT_EQ(f[0].w, c.width);
    expectPictureShown(size_t(c.selected), c.width, c.selected ? 128 : kH);
    // Each case sends one frame; left open, they would add up to two and stall the loop.
    desk_.ack(desk_.sent().load());
  }
}

TEST_F(DeskLoopTest, SecondDisplayPluggedInSendsNewInfoWithinTheDisplayCheck) {
  desk_.start();
  desk_.drain();
  desk_.ack(1);
  clock_.runFor(500ms);
  fake_.setDisplays(
      {FakePlatform::makeDisplay(primary(), 1), FakePlatform::makeDisplay(second(), 2)});
  // The layout is checked again once more than 2 s have passed since the check at 0 ms, so the
  // change made at 500 ms is seen well before 2600 ms. The selected display is the same, but a
  // different monitor list is enough to replace the capturer.
  clock_.runFor(2100ms);
  auto msgs = desk_.drain();
  ASSERT_EQ(count(msgs, kind::kInfo), 1);
  EXPECT_NE(text(msgs[0]).find("Bildschirm 2"), std::string::npos);
  auto f = desk_.frames(msgs);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_TRUE(f[0].complete());
}

TEST_F(DeskLoopTest, ClipboardEchoSuppression) {
  // The loop notes the clipboard's sequence number when it starts, so text copied earlier counts
  // as already seen.
  fake_.setClipboardFromApp("schon da");
  desk_.start();
  clock_.runFor(1s);
  EXPECT_EQ(count(desk_.drain(), kind::kClipboard), 0);  // present at session start

  desk_.send(kind::kClipboardSet, {'v', 'o', 'm', ' ', 'T', 'e', 'c', 'h'});
  EXPECT_EQ(fake_.clipboard(), "vom Tech");
  clock_.runFor(1s);
  EXPECT_EQ(count(desk_.drain(), kind::kClipboard), 0);  // our own write

  fake_.setClipboardFromApp("");
  clock_.runFor(1s);
  EXPECT_EQ(count(desk_.drain(), kind::kClipboard), 0);  // empty text

  // The sequence number is marked as seen before the text is read, so a failed read is not
  // repeated: once reading works again, "unlesbar" is still not sent.
  fake_.failClipboardRead(true);
  fake_.setClipboardFromApp("unlesbar");
  clock_.runFor(1s);
  EXPECT_EQ(count(desk_.drain(), kind::kClipboard), 0);
  fake_.failClipboardRead(false);

  fake_.setClipboardFromApp("vom Mac");
  clock_.runFor(1s);
  auto msgs = desk_.drain();
  ASSERT_EQ(count(msgs, kind::kClipboard), 1);
  for (const auto& m : msgs) {
    if (m[0] == kind::kClipboard) {
      EXPECT_EQ(text(m), "vom Mac");
    }
  }
  clock_.runFor(1s);
  EXPECT_EQ(count(desk_.drain(), kind::kClipboard), 0);
}

TEST_F(DeskLoopTest, InputIsDecodedAndMalformedInputIgnored) {
  desk_.start();
  desk_.drain();
  // Twelve bytes: action, button, x and y in four bytes each and the wheel in two, low byte first.
  // 0xfe 0xff is therefore 0xfffe, or -2 as a signed number.
  desk_.send(kind::kMouse, {1, 4, 10, 0, 0, 0, 20, 0, 0, 0, 0xfe, 0xff});
  desk_.send(kind::kMouse, {1, 1, 10, 0, 0, 0, 20, 0, 0, 0, 0});  // 11 bytes
  desk_.send(kind::kKey, {1, 0x1e, 0, 0, 0, 0});
  desk_.send(kind::kKey, {1, 0x1e, 0, 0, 0});  // 5 bytes
  desk_.send(kind::kTextInput, {'h', 'i'});
  // Kinds the loop has no case for are ignored.
  for (uint8_t k : {0, 4, 255}) desk_.send(k, {1, 2, 3});
  desk_.send(kind::kControl, {'{', 'x'});
  desk_.send(kind::kControl, control(R"({"cmd":"monitor","value":"1"})"));  // wrong type
  desk_.send(kind::kControl, control(R"({"cmd":"Refresh"})"));

  auto mouse = fake_.mouse();
  ASSERT_EQ(mouse.size(), 1u);
  EXPECT_EQ(mouse[0].action, 1);
  EXPECT_EQ(mouse[0].button, 1);  // 4 modulo 3
  EXPECT_EQ(mouse[0].x, 10);
  EXPECT_EQ(mouse[0].y, 20);
  EXPECT_EQ(mouse[0].wheel, -2);
  auto keys = fake_.keys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_TRUE(keys[0].pressed);
  EXPECT_EQ(keys[0].scan, 0x1e);
  EXPECT_EQ(fake_.typed(), std::vector<std::string>{"hi"});
  EXPECT_TRUE(desk_.drain().empty());
  // A control that had been accepted as a monitor change or refresh would have made a second
  // capturer.
  EXPECT_EQ(fake_.capturersMade(), 1);

  desk_.stop();
  EXPECT_EQ(fake_.releaseCalls(), 1);
}

TEST_F(DeskLoopTest, NoDisplaysRetriesAndStillHandlesInput) {
  fake_.setDisplays({});
  desk_.start();
  clock_.runFor(1200ms);
  EXPECT_TRUE(desk_.drain().empty());
  desk_.send(kind::kMouse, {0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0});  // no capturer: dropped
  desk_.send(kind::kKey, {1, 0x1e, 0, 0, 0, 0});
  EXPECT_TRUE(fake_.mouse().empty());
  EXPECT_EQ(fake_.keys().size(), 1u);

  fake_.setDisplays({FakePlatform::makeDisplay(primary(), 1)});
  // Retries come every 500 ms from 0 ms on, and the events handled meanwhile do not move them. The
  // display added at 1200 ms is found at 1500 ms, inside this run to 1700 ms.
  clock_.runFor(500ms);
  auto msgs = desk_.drain();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0][0], kind::kInfo);
}

TEST_F(DeskLoopTest, FailedCaptureRecreatesCapturerAndResendsInfo) {
  desk_.start();
  desk_.drain();
  desk_.ack(1);
  fake_.failCapture(1);
  clock_.runFor(40ms);
  EXPECT_TRUE(desk_.drain().empty());
  EXPECT_EQ(clock_.deadline() - clock_.now(), 193ms);  // 200 ms after the capture at 33 ms
  // Runs to 240 ms, past the retry at 233 ms. A missing capturer is rebuilt on the next pass
  // without waiting for the 2 s display check.
  clock_.runFor(200ms);
  auto msgs = desk_.drain();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0][0], kind::kInfo);
  auto f = desk_.frames(msgs);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_TRUE(f[0].complete());
  EXPECT_EQ(fake_.capturersMade(), 2);
}

TEST_F(DeskLoopTest, FullQueueDropsFrameReusesNumberAndForcesCompleteFrame) {
  desk_.start(2);  // info + first frame fill it
  fake_.animate(0, true);
  ASSERT_EQ(desk_.out().size(), 2u);
  desk_.ack(1);
  // Frame 2 is captured at 33 ms and finds the queue full, so sent stays at 1. The drain makes
  // room for the next attempt at 66 ms, which uses number 2 again.
  clock_.runFor(40ms);
  EXPECT_EQ(desk_.sent().load(), 1u);
  desk_.drain();
  clock_.runFor(40ms);
  auto f = desk_.frames(desk_.drain());
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].number, 2u);
  EXPECT_TRUE(f[0].complete());
}

TEST_F(DeskLoopTest, ResolutionRequestIsLoggedAndInfoResent) {
  LogCapture log;
  desk_.start();
  desk_.drain();
  desk_.ack(1);
  sendControl(R"({"cmd":"resolution","w":1920,"h":1080})");
  auto msgs = desk_.drain();
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs[0][0], kind::kInfo);
  EXPECT_NE(log.lines().find("Fernsteuerung: Auflösung 1920x1080 für Bildschirm 1 nicht möglich\n"),
            std::string::npos);
  desk_.ack(desk_.sent().load());

  // A width or height of zero is not logged as a refused request, but the capturer is still
  // replaced and the info sent again.
  sendControl(R"({"cmd":"resolution","w":0,"h":1080})");
  msgs = desk_.drain();
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs[0][0], kind::kInfo);
  EXPECT_EQ(log.lines().find("Auflösung 0x"), std::string::npos);
}

std::string joined(const std::vector<std::string>& parts) {
  std::string all;
  for (const auto& p : parts) all += p;
  return all;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). For C3 A4 the first byte
// counts and the second does not, which gives one character.
size_t characters(std::string_view utf8) {
  size_t n = 0;
  for (char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The platform gets a slice at once; the loop rests kTypingPause per character of it before the
// next, and handles events meanwhile.
TEST_F(DeskLoopTest, TypingGoesAtTheLoopsPaceSliceBySlice) {
  desk_.start();
  desk_.drain();
  std::string text(20, 'x');
  desk_.send(kind::kTextInput, {text.begin(), text.end()});
  EXPECT_EQ(fake_.typed(), std::vector<std::string>{"xxxxxxxx"});
  desk_.send(kind::kKey, {1, 0x1e, 0, 0, 0, 0});
  EXPECT_EQ(fake_.keys().size(), 1u) << "the rest handles events";
  // Arrives during the first rest and joins the text still waiting, so the last slice holds the
  // remaining four x and this character.
  desk_.send(kind::kTextInput, {'!'});
  // Eight characters rest for 16 ms. One nanosecond less must not release the second slice, and
  // the nanosecond that follows must.
  clock_.runFor(8 * desk::kTypingPause - 1ns);
  EXPECT_EQ(fake_.typed().size(), 1u);
  clock_.runFor(1ns);
  EXPECT_EQ(fake_.typed().size(), 2u);
  clock_.runFor(8 * desk::kTypingPause);
  EXPECT_EQ(fake_.typed(), (std::vector<std::string>{"xxxxxxxx", "xxxxxxxx", "xxxx!"}));
  // A text after the last rest goes at once.
  clock_.runFor(5 * desk::kTypingPause);
  desk_.send(kind::kTextInput, {'?'});
  EXPECT_EQ(fake_.typed().back(), "?");
}

// The test pushes without settling and moves the clock instead.
TEST_F(DeskLoopTest, LongTextIsTypedInSlicesWhileFramesInputAndFurtherTextsGoOn) {
  desk_.start();
  desk_.drain();
  fake_.animate(0, true);
  std::string text;  // 300 characters, 400 bytes
  for (int i = 0; i < 100; ++i) text += "a\xC3\xA4z";
  desk_.send(kind::kTextInput, {text.begin(), text.end()});
  ASSERT_TRUE(desk_.events().try_push(InEvent{kind::kTextInput, {'!', '\n'}}));
  int frameCount = 0;
  for (int round = 0; round < 5; ++round) {
    clock_.runFor(40ms);
    frameCount += count(desk_.drain(), kind::kFrame);
    // Acknowledges every round, since otherwise frames would stop after two and the count below
    // could not reach 4.
    desk_.acked().store(desk_.sent().load());
    (void)desk_.wake().try_push(WakeSignal{});
  }
  ASSERT_TRUE(desk_.events().try_push(InEvent{kind::kKey, {1, 0x1e, 0, 0, 0, 0}}));
  clock_.runFor(20ms);
  const std::string soFar = joined(fake_.typed());
  EXPECT_GT(soFar.size(), 0u);
  // At 2 ms per character the 300 characters need about 600 ms, so after 220 ms typing is under
  // way but not finished.
  EXPECT_LT(soFar.size(), text.size());
  EXPECT_GE(frameCount, 4);
  EXPECT_EQ(fake_.keys().size(), 1u);

  clock_.runFor(1s);
  EXPECT_EQ(joined(fake_.typed()), text + "!\n");
  for (const auto& slice : fake_.typed()) {
    // The limit is in characters, not bytes: the first eight here, "aäzaäzaä", take 11 bytes.
    EXPECT_LE(characters(slice), desk::kTypeSlice);
    EXPECT_NE(static_cast<unsigned char>(slice[0]) & 0xC0, 0x80)
        << "slice starts inside a character";
  }
}

TEST_F(DeskLoopTest, StopEndsTypingAtOnce) {
  desk_.start();
  desk_.drain();
  desk_.send(kind::kTextInput, std::vector<uint8_t>(1000, 'x'));
  clock_.runFor(20ms);
  // No clock step from here on: the stop alone must end the typing pause and the loop.
  desk_.stop();
  // Slices are due at 0 and 16 ms, so about 16 characters have gone out by 20 ms; the whole text
  // would take 2 s.
  EXPECT_LT(joined(fake_.typed()).size(), 40u);
  EXPECT_EQ(fake_.releaseCalls(), 1);
}

TEST_F(DeskLoopTest, TextBeyondTheBacklogLimitIsCutBetweenCharacters) {
  LogCapture log;
  desk_.start();
  desk_.drain();
  std::string text(desk::kMaxTypedText - 1, 'a');
  // 65535 + 2 + 4 bytes make 65541. The limit of 65536 would keep the first byte of the two-byte
  // character, so the cut moves back to 65535.
  text += "\xC3\xA4tail";  // the limit falls inside the two-byte character
  desk_.send(kind::kTextInput, {text.begin(), text.end()});
  // 65535 characters are 8191 full slices and one of 7. The last starts at 131.056 s and its rest
  // ends at 131.070 s, just inside this run of 131.072 s, so the next text can go at once.
  clock_.runFor(desk::kMaxTypedText * desk::kTypingPause);
  EXPECT_EQ(joined(fake_.typed()), std::string(desk::kMaxTypedText - 1, 'a'));
  EXPECT_NE(log.lines().find("Fernsteuerung: Texteingabe nach 65535 von 65541 Bytes "
                             "abgeschnitten\n"),
            std::string::npos);
  // Once typed, the backlog takes a full text again.
  desk_.send(kind::kTextInput, {'o', 'k'});
  EXPECT_EQ(fake_.typed().back(), "ok");
}

}  // namespace
}  // namespace remote
