/*
 * Checks the ScreenCaptureKit capturer against a simulated Mac, without a real display or
 * permission. A test arranges the fake system and starts a capturer, then pushes frames, pointer
 * events or a stop into it and compares the pixels, change signal or error that capture() yields.
 * Frames and tap events are handled on other threads, so a test settles the fake before it looks
 * at their effect. The time limit on starting runs on a fake clock that the tests advance
 * themselves. When a stream test ends, its fixture verifies that objects, locks, blocks, taps and
 * threads are all accounted for.
 */
#include "remote/platform/darwin/stream_darwin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "remote/platform/cursor.h"
#include "remote/platform/darwin/backend_darwin.h"
#include "testing/base/fake_clock.h"
#include "testing/remote/log_capture.h"
#include "testing/remote/platform/darwin/fake_mac.h"

namespace remote::darwin {
namespace {

using namespace std::chrono_literals;
using Px = std::array<uint8_t, 4>;

// A BGRA frame whose pixel (x, y) holds (x, y, 7, 255), rows padded by `pad` bytes of 0xEE.
FakeFrame makeFrame(size_t w, size_t h, size_t pad = 0) {
  FakeFrame f;
  f.width = w;
  f.height = h;
  f.bytesPerRow = 4 * w + pad;
  // The padding keeps 0xEE while the pixels are overwritten below, so a copy that took padded rows
  // for tight ones would carry 0xEE bytes into the picture.
  f.data.assign(f.bytesPerRow * h, 0xEE);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      // Rows are bytesPerRow apart, not 4 * w: with w = 8 and pad = 32 a row takes 64 bytes, and
      // pixel (7, 5) starts at 5 * 64 + 4 * 7 = 348.
      uint8_t* p = f.data.data() + y * f.bytesPerRow + 4 * x;
      p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = 7, p[3] = 255;
    }
  return f;
}

// One colour everywhere. Stepping through the data four bytes at a time is right only because
// makeFrame is called without padding here.
FakeFrame filled(size_t w, size_t h, Px px) {
  FakeFrame f = makeFrame(w, h);
  for (size_t i = 0; i < f.data.size(); i += 4) std::copy(px.begin(), px.end(), f.data.begin() + i);
  return f;
}

// Reads a picture as capture() returns it, in tight rows of 4 * w bytes: pixel (7, 5) at width 8
// starts at byte 4 * (5 * 8 + 7) = 188. The coordinates are not checked. The bytes are returned by
// value, so the result stays the same when the buffer changes.
Px pixel(const uint8_t* buf, int w, int x, int y) {
  const uint8_t* p = buf + 4 * (static_cast<size_t>(y) * w + x);
  return {p[0], p[1], p[2], p[3]};
}

// One display of 8 x 6 pixels (4 x 3 points at scale 2) at the origin, a Mac with the stream.
class StreamTest : public ::testing::Test {
 protected:
  StreamTest() {
    mac_.displays = {{1, {{0, 0}, {4, 3}}, 4, 8}};
    mac_.mainDisplay = 1;
  }
  ~StreamTest() override {
    // The capturers were locals of the test body and are gone by now; settling first lets answers
    // still under way finish, so that the counts below are final.
    mac_.settle();
    // Nothing the capturers made or kept is left once they are gone and the system has answered.
    EXPECT_EQ(mac_.owned(), 0);
    EXPECT_EQ(mac_.overReleases(), 0);
    EXPECT_EQ(mac_.blocksAlive(), 0);
    EXPECT_EQ(mac_.badBlocks(), 0);
    // Compared with each other rather than with a number, since every test delivers a different
    // count of frames.
    EXPECT_EQ(mac_.locks, mac_.unlocks);
    EXPECT_EQ(mac_.poolsCreated, mac_.poolsDrained);
    // Nor of the pointer's tap: its port, its run-loop source and its thread are gone.
    EXPECT_EQ(mac_.tapsAlive(), 0);
    EXPECT_EQ(mac_.runLoopSourcesAlive(), 0);
    EXPECT_EQ(mac_.runLoopThreads(), 0);
    EXPECT_EQ(mac_.runLoopsRunning(), 0);
    EXPECT_EQ(mac_.tapFaults(), 0);
  }
  // Default options offer no stream, so a test of the stream has to switch it on; the single-image
  // function is there by default.
  static FakeMac::Options withStream() {
    FakeMac::Options o;
    o.stream = true;
    return o;
  }
  // Uses whatever binding_ holds at the moment, so a test can swap the binding first. The limit
  // counts on clock_, which stands still unless the test advances it.
  base::Result<std::unique_ptr<StreamCapturer>> start() {
    return StreamCapturer::create(*binding_, clock_, 0, 0, kW, kH, kStreamStartLimit);
  }
  // For tests in which the start should succeed. A fatal assertion cannot be used in a function
  // that returns a value, so a failure is recorded and null comes back: callers must check the
  // pointer before using it.
  std::unique_ptr<StreamCapturer> started() {
    auto c = start();
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }
  // Sends a frame and waits until the capturer has had it.
  void deliver(FakeFrame f) {
    // The push alone does not wait for the stream's queue; without settling, a capture right after
    // it could still see the previous picture.
    mac_.pushFrame(std::move(f));
    mac_.settle();
  }

  static constexpr int kW = 8, kH = 6;
  // Declared before the binding made from it, so that the fake Mac is destroyed after the binding.
  FakeMac mac_;
  std::unique_ptr<Binding> binding_ = mac_.binding(withStream());
  base::FakeClock clock_;
};

TEST_F(StreamTest, StreamOfTheDisplayAtItsPixelSizeWithoutTheSystemPointer) {
  auto c = started();
  ASSERT_TRUE(c);
  const auto streams = mac_.streams();
  ASSERT_EQ(streams.size(), 1u);
  const FakeStream& s = streams[0];
  EXPECT_EQ(s.filterDisplay, 1u);
  EXPECT_EQ(s.width, 8u);
  EXPECT_EQ(s.height, 6u);
  EXPECT_EQ(s.pixelFormat, 0x42475241u);
  // The shortest interval between frames is the CMTime 1/30 s, that is at most 30 frames a second;
  // flag 1 marks the time as valid.
  EXPECT_EQ(s.intervalValue, 1);
  EXPECT_EQ(s.intervalTimescale, 30);
  EXPECT_EQ(s.intervalFlags, 1u);
  // The capturer draws the pointer itself, so one drawn by the system as well would appear twice.
  EXPECT_EQ(s.showsCursor, 0);
  EXPECT_EQ(s.queueDepth, 3);
  EXPECT_EQ(s.outputType, 0);
  EXPECT_TRUE(s.queueGiven);
  EXPECT_TRUE(s.started);
  ASSERT_NE(s.output, nullptr);
  // One object receives both the frames and the notice of a stop, which is why both protocols are
  // added.
  EXPECT_EQ(s.delegate, s.output);
  EXPECT_EQ(mac_.protocolsAdded(),
            (std::vector<std::string>{"SCStreamOutput", "SCStreamDelegate"}));
  EXPECT_EQ(c->geometry().scale, 2);
  c.reset();
  // Asks the fake again because `streams` is a copy taken before the capturer was destroyed.
  EXPECT_TRUE(mac_.streams()[0].stopped);
}

TEST_F(StreamTest, FramesAreCopiedRowByRowWhateverTheirPaddingAndSize) {
  struct Case {
    const char* name;
    FakeFrame frame;
    Px at00, at75;  // pixels (0, 0) and (7, 5)
  } cases[] = {
      {"tight rows", makeFrame(8, 6), {0, 0, 7, 255}, {7, 5, 7, 255}},
      {"rows padded to 64 bytes", makeFrame(8, 6, 32), {0, 0, 7, 255}, {7, 5, 7, 255}},
      {"larger picture: its top left", makeFrame(12, 9, 16), {0, 0, 7, 255}, {7, 5, 7, 255}},
      {"smaller picture: top left on black", makeFrame(4, 3, 8), {0, 0, 7, 255}, {0, 0, 0, 0}},
  };
  auto c = started();
  ASSERT_TRUE(c);
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Fills the whole picture with 9s before each case. With the 4 x 3 picture, pixel (7, 5) must
    // then read as zeros, which shows that the area outside a smaller picture is blackened and not
    // left from an earlier frame.
    deliver(filled(8, 6, {9, 9, 9, 9}));  // an older picture everywhere
    ASSERT_TRUE(c->capture());
    deliver(k.frame);
    auto r = c->capture();
    ASSERT_TRUE(r);
    EXPECT_EQ(pixel(*r, kW, 0, 0), k.at00);
    // Pixel (3, 2) is the bottom right corner of the smallest picture, 4 x 3, so it must arrive in
    // every case.
    EXPECT_EQ(pixel(*r, kW, 3, 2), (Px{3, 2, 7, 255}));
    EXPECT_EQ(pixel(*r, kW, 7, 5), k.at75);
  }
  EXPECT_EQ(mac_.readOnlyLocks, mac_.locks);
  // The frame's status has to be read from attachments that are already there, without asking the
  // system to create them.
  EXPECT_EQ(mac_.attachmentCreates, 0);
}

// The picture handed out is the frame the stream's queue filled; frames that come before the next
// capture must go elsewhere, since the caller may still be reading it.
TEST_F(StreamTest, ThePictureHandedOutHoldsStillWhileNewFramesArrive) {
  auto c = started();
  ASSERT_TRUE(c);
  deliver(filled(8, 6, {1, 1, 1, 255}));
  auto r = c->capture();
  ASSERT_TRUE(r);
  const std::vector<uint8_t> held(*r, *r + kW * kH * 4);
  // Four frames without a capture in between, so that the sink has to reuse its own buffers while
  // the one handed out stays out of the exchange.
  for (uint8_t i = 2; i < 6; ++i) deliver(filled(8, 6, {i, i, i, 255}));
  // Reads through the old pointer on purpose: it must stay valid and unchanged until the next
  // capture().
  EXPECT_EQ(std::vector<uint8_t>(*r, *r + kW * kH * 4), held);
  auto next = c->capture();
  ASSERT_TRUE(next);
  // The frames 2, 3 and 4 were replaced before anyone asked for them; a capture gets the newest,
  // not a queue of all.
  EXPECT_EQ(pixel(*next, kW, 5, 5), (Px{5, 5, 5, 255}));
}

TEST_F(StreamTest, OnlyCompleteReadableBgraFramesReplaceThePicture) {
  struct Case {
    const char* name;
    void (*spoil)(FakeFrame&);
  } cases[] = {
      {"idle", [](FakeFrame& f) { f.status = 1; }},
      {"started", [](FakeFrame& f) { f.status = 4; }},
      {"no status", [](FakeFrame& f) { f.status.reset(); }},
      {"no attachments", [](FakeFrame& f) { f.attachments = false; }},
      {"no pixel buffer", [](FakeFrame& f) { f.image = false; }},
      {"another pixel format", [](FakeFrame& f) { f.pixelFormat = 0x34323066; }},
      {"lock refused", [](FakeFrame& f) { f.lockResult = -6660; }},
      {"rows shorter than the width", [](FakeFrame& f) { f.bytesPerRow = 4; }},
  };
  auto c = started();
  ASSERT_TRUE(c);
  deliver(filled(8, 6, {1, 2, 3, 255}));
  auto first = c->capture();
  ASSERT_TRUE(first);
  for (const auto& k : cases) {
    // Every spoiled frame is otherwise a good picture of 5s, so taking it by mistake would show at
    // once. The short-row case claims 4 bytes per row where 8 pixels need 32, and copying it would
    // read beyond the rows.
    SCOPED_TRACE(k.name);
    FakeFrame f = filled(8, 6, {5, 5, 5, 255});
    k.spoil(f);
    deliver(f);
    auto r = c->capture();
    ASSERT_TRUE(r);
    // Compares addresses: a rejected frame must not even cause the buffers to be swapped.
    EXPECT_EQ(*r, *first);
    EXPECT_EQ(pixel(*r, kW, 4, 4), (Px{1, 2, 3, 255}));
  }
}

TEST_F(StreamTest, WithoutANewFrameTheSamePictureComesBackUntilThePointerMoves) {
  auto c = started();
  ASSERT_TRUE(c);
  auto black = c->capture();  // before the first frame
  ASSERT_TRUE(black);
  // Before any frame the buffer is all zeros, alpha included, unlike the pointer's black tip
  // further down, whose alpha is 255.
  EXPECT_EQ(pixel(*black, kW, 5, 5), (Px{0, 0, 0, 0}));
  deliver(filled(8, 6, {100, 100, 100, 255}));
  auto r = c->capture();
  ASSERT_TRUE(r);
  const std::vector<uint8_t> shown(*r, *r + kW * kH * 4);
  // Not a byte rewritten: the change detector finds nothing.
  auto again = c->capture();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *r);
  EXPECT_EQ(std::vector<uint8_t>(*again, *again + kW * kH * 4), shown);

  mac_.pointer = CgPoint{1, 1};  // points: pixel (2, 2) at scale 2
  auto moved = c->capture();
  ASSERT_TRUE(moved);
  EXPECT_EQ(pixel(*moved, kW, 2, 2), (Px{0, 0, 0, 255}));  // the pointer's tip
  // Point (3, 0) is pixel (6, 0), to the right of the place checked next. No new frame came, so
  // the 100s at (2, 2) can only come back from the pixels saved under the pointer.
  mac_.pointer = CgPoint{3, 0};
  auto back = c->capture();
  ASSERT_TRUE(back);
  EXPECT_EQ(pixel(*back, kW, 2, 2), (Px{100, 100, 100, 255}));  // the old place is clean again
}

TEST_F(StreamTest, RefusalsAndMissingPartsAreErrorsThatLeaveNothingBehind) {
  FakeMac::Options noStream;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* want;
  } cases[] = {
      {"ScreenCaptureKit missing", [&] { mac_.missingClasses = {"SCShareableContent"}; },
       "ScreenCaptureKit nicht verfügbar"},
      {"stream functions missing", [&] { binding_ = mac_.binding(noStream); },
       "ScreenCaptureKit nicht verfügbar"},
      {"no display at the position", [&] { mac_.displays[0].bounds.origin.x = 50; },
       "Bildschirm nicht gefunden"},
      {"content refused: recording not allowed", [&] { mac_.contentError = -3801; },
       "Bildschirmaufnahme nicht erlaubt"},
      {"start refused: recording not allowed", [&] { mac_.startError = -3801; },
       "Bildschirmaufnahme nicht erlaubt"},
      {"start failed", [&] { mac_.startError = -3802; }, "Stream startet nicht (Fehler -3802)"},
      {"output refused", [&] { mac_.addOutputFails = true; },
       "Stream startet nicht (Fehler -3802)"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FakeMac::Options opts = withStream();
    // Undoes the previous case's settings before arranging the next. The order matters: one case
    // replaces the binding in arrange(), which a later reset would undo.
    binding_ = mac_.binding(opts);
    mac_.missingClasses.clear();
    mac_.displays[0].bounds.origin.x = 0;
    mac_.contentError = mac_.startError = 0;
    mac_.addOutputFails = false;
    k.arrange();
    auto r = start();
    ASSERT_FALSE(r);
    // Code -3801 means a missing permission and gets its own text, whether the content or the
    // start was refused; -3802 is reported by its number.
    EXPECT_EQ(r.error().message(), k.want);
    mac_.settle();
    // Counted inside the loop as well as in the fixture, so that a leak is reported under the case
    // that caused it.
    EXPECT_EQ(mac_.owned(), 0);
    EXPECT_EQ(mac_.blocksAlive(), 0);
  }
}

// The system answers after the limit: the capturer gives up on the clock, and the late answer
// takes nothing (no display retained, the stream stopped and released).
TEST_F(StreamTest, AStartThatTakesTooLongIsGivenUpOnAndItsLateAnswerIsHarmless) {
  for (bool holdContent : {true, false}) {
    SCOPED_TRACE(holdContent ? "content late" : "start late");
    mac_.holdContent = holdContent;
    mac_.holdStart = !holdContent;
    // Written by the thread and read here only after the join, so it needs no lock. The initial
    // error is just a value to construct it with.
    base::Result<std::unique_ptr<StreamCapturer>> r = base::Error("");
    std::stop_source done;
    std::thread t([&] {
      r = start();
      done.request_stop();
    });
    // The clock may move only once the request has reached the system and is being held there.
    mac_.waitHeld(1);
    clock_.advance(1999ms);
    // At 1999 ms of 2000 the start must still be waiting. The token is triggered when start()
    // returns, so giving up too early fails this check instead of blocking the test for good.
    EXPECT_TRUE(clock_.blockUntilWaiters(1, done.get_token()));  // still waiting just before
    clock_.advance(1ms);
    t.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Stream startet nicht rechtzeitig");
    // Now the system answers a caller that has already returned; what the answer carries must be
    // released all the same.
    mac_.answerHeld();
    mac_.settle();
    EXPECT_EQ(mac_.owned(), 0);
    EXPECT_EQ(mac_.blocksAlive(), 0);
  }
  // One stream for two rounds: with the content late, no stream was created, and with the start
  // late, one was created and had to be stopped.
  ASSERT_EQ(mac_.streams().size(), 1u);
  EXPECT_TRUE(mac_.streams()[0].stopped);
}

TEST_F(StreamTest, AStreamStoppedByTheSystemFailsTheNextCaptureAndANewOneWorks) {
  auto c = started();
  ASSERT_TRUE(c);
  deliver(filled(8, 6, {1, 1, 1, 255}));
  ASSERT_TRUE(c->capture());
  mac_.stopBySystem(-3821);
  mac_.settle();
  auto r = c->capture();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Bildschirmaufnahme vom System beendet (Fehler -3821)");
  // The stop is final for this capturer, so recovery means replacing it.
  c.reset();

  auto fresh = started();
  ASSERT_TRUE(fresh);
  deliver(filled(8, 6, {2, 2, 2, 255}));
  auto again = fresh->capture();
  ASSERT_TRUE(again);
  EXPECT_EQ(pixel(*again, kW, 1, 1), (Px{2, 2, 2, 255}));
}

TEST_F(StreamTest, NothingStaysBehindPerFrameOrPerCapturer) {
  for (int round = 0; round < 3; ++round) {
    auto c = started();
    ASSERT_TRUE(c);
    // A plain int suffices although the stream's queue increments it, because it is read only
    // after settle() has waited for that queue.
    int told = 0;
    c->sink().setOnFrame([&told] { ++told; });
    for (int i = 0; i < 20; ++i) {
      mac_.pushFrame(filled(8, 6, {uint8_t(i), 0, 0, 255}));
      // Frames also arrive while the desk loop reads.
      if (i % 3 == 0) {
        // Deliberately without settling, so which frame this capture gets is open; only the final
        // picture is checked.
        ASSERT_TRUE(c->capture());
      }
    }
    mac_.settle();
    auto r = c->capture();
    ASSERT_TRUE(r);
    EXPECT_EQ(pixel(*r, kW, 0, 0), (Px{19, 0, 0, 255}));
    // The callback runs for every complete frame, including those replaced before a capture
    // fetched them.
    EXPECT_EQ(told, 20);
    EXPECT_EQ(mac_.locks, mac_.unlocks);
  }
  EXPECT_EQ(mac_.framesDelivered, 60);
  // The fixture checks that every object, queue and block is released.
}

TEST_F(StreamTest, TheChoiceOfCapture) {
  FakeMac::Options imagesOnly;
  FakeMac::Options neither;
  neither.createImage = false;
  mac_.image = FakeImage{8, 6, 32, 32, (2u << 12) | 2, std::vector<uint8_t>(8 * 6 * 4, 3)};
  struct Case {
    const char* name;
    FakeMac::Options opts;
    CaptureChoice choice;
    long contentError;
    const char* want;  // "stream", "images" or an error
  } cases[] = {
      {"the stream where it starts", withStream(), CaptureChoice::kAuto, 0, "stream"},
      {"single images when asked", withStream(), CaptureChoice::kImages, 0, "images"},
      {"single images without the stream", imagesOnly, CaptureChoice::kAuto, 0, "images"},
      {"single images when recording is refused", withStream(), CaptureChoice::kAuto, -3801,
       "images"},
      {"neither", neither, CaptureChoice::kAuto, 0,
       "Bildschirmaufnahme (CGDisplayCreateImage) auf dieser macOS-Version nicht verfügbar"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Declared before the capturer so that it is destroyed after it, as a capturer requires of its
    // binding.
    auto b = mac_.binding(k.opts);
    mac_.contentError = k.contentError;
    auto r = newCapturer(*b, clock_, 0, 0, kW, kH, k.choice);
    if (std::string(k.want) == "stream" || std::string(k.want) == "images") {
      ASSERT_TRUE(r) << r.error().message();
      // Tells the two kinds apart by type, since both come back behind the same Capturer
      // interface.
      EXPECT_EQ(dynamic_cast<StreamCapturer*>(r->get()) != nullptr,
                std::string(k.want) == "stream");
      // Single images tell nothing of changes: the desk loop compares them.
      EXPECT_EQ((*r)->changeSignal() != nullptr, std::string(k.want) == "stream");
      EXPECT_TRUE((*r)->capture());
    } else {
      ASSERT_FALSE(r);
      // When both ways fail, the error is the one from single images, the last resort, not the one
      // from the stream.
      EXPECT_EQ(r.error().message(), k.want);
    }
  }
}

TEST_F(StreamTest, PointerMovesComeFromAListenOnlySessionTapOnAThreadOfItsOwn) {
  auto c = started();
  ASSERT_TRUE(c);
  ASSERT_NE(c->changeSignal(), nullptr);
  mac_.moveMouse({1, 1});
  mac_.settleTaps();
  const auto taps = mac_.taps();
  ASSERT_EQ(taps.size(), 1u);
  const FakeTap& t = taps[0];
  EXPECT_EQ(t.location, 1u);   // the session's
  EXPECT_EQ(t.placement, 0u);  // ahead of the others
  EXPECT_EQ(t.options, 1u);    // listening only
  EXPECT_EQ(t.mask, (1ull << 5) | (1ull << 6) | (1ull << 7) | (1ull << 27));
  EXPECT_TRUE(t.inCommonModes);
  EXPECT_EQ(t.delivered, 1);
  // The events must not depend on the desk loop's thread, which may be busy or waiting.
  EXPECT_NE(t.servedOn, std::this_thread::get_id());
  EXPECT_EQ(mac_.runLoopThreads(), 1);
  c.reset();
  EXPECT_TRUE(mac_.taps()[0].invalidated);
}

// What the desk loop waits for: each of these must wake it (notify) and show in changed().
TEST_F(StreamTest, NewFramesPointerMovesAndASystemStopRaiseTheSignal) {
  struct Case {
    const char* name;
    std::function<void()> act;
    bool raises;
    bool captureFails = false;
  } cases[] = {
      {"new frame",
       [&] {
         deliver(filled(8, 6, {3, 3, 3, 255}));
       },
       true},
      {"pointer moved",
       [&] {
         mac_.moveMouse({1, 1});
       },
       true},
      {"dragged with the left button",
       [&] {
         mac_.moveMouse({2, 1}, 6);
       },
       true},
      {"dragged with the right button",
       [&] {
         mac_.moveMouse({1, 2}, 7);
       },
       true},
      {"dragged with another button",
       [&] {
         mac_.moveMouse({0, 1}, 27);
       },
       true},
      {"a press without a move", [&] { mac_.postTapEvent(1); }, false},
      {"an incomplete frame",
       [&] {
         FakeFrame f = filled(8, 6, {4, 4, 4, 255});
         f.status = 1;
         deliver(f);
       },
       false},
      {"stopped by the system",
       [&] {
         // Has to stay the last case: every capture after a system stop fails, and the loop begins
         // each case with a capture that must succeed.
         mac_.stopBySystem(-3821);
         mac_.settle();
       },
       true, true},
  };
  auto c = started();
  ASSERT_TRUE(c);
  ChangeSignal* signal = c->changeSignal();
  ASSERT_NE(signal, nullptr);
  // Raised from the start, so the desk loop fetches a first picture without waiting for a change.
  EXPECT_TRUE(signal->changed());  // nothing captured yet
  // Atomic because the notice comes from the stream's queue for frames and from the tap's thread
  // for pointer events.
  std::atomic<int> told{0};
  signal->setNotify([&told] { ++told; });
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Lowers the flag left raised by the previous case; otherwise a case that raises nothing could
    // not be told from one that does.
    ASSERT_TRUE(c->capture());
    EXPECT_FALSE(signal->changed());
    const int before = told.load();
    k.act();
    mac_.settleTaps();
    EXPECT_EQ(signal->changed(), k.raises);
    // One event gives exactly one notice, and an ignored event gives none.
    EXPECT_EQ(told.load(), before + (k.raises ? 1 : 0));
    EXPECT_EQ(bool(c->capture()), !k.captureFails);
  }
  // A stopped stream keeps it raised: every capture fails until the capturer is replaced.
  EXPECT_TRUE(signal->changed());
  // `told` is declared after the capturer and so destroyed before it; the callback must be removed
  // while its reference is still good.
  signal->setNotify({});
}

TEST_F(StreamTest, APointerMoveAloneShowsTheMovedPointerAtTheNextCapture) {
  auto c = started();
  ASSERT_TRUE(c);
  mac_.pointer = CgPoint{0, 0};
  deliver(filled(8, 6, {50, 60, 70, 255}));
  ASSERT_TRUE(c->capture());
  // The second capture finds nothing new and must not raise the flag by itself.
  ASSERT_TRUE(c->capture());
  EXPECT_FALSE(c->changeSignal()->changed());
  mac_.moveMouse({1.5, 1});  // points: pixel (3, 2) at scale 2
  mac_.settleTaps();
  ASSERT_TRUE(c->changeSignal()->changed());
  auto r = c->capture();
  ASSERT_TRUE(r);
  FakeFrame want = filled(8, 6, {50, 60, 70, 255});
  drawCursorPattern(want.data.data(), kW, kH, 3, 2, 2);
  // Compares the whole picture with a clean frame carrying one pointer, so traces of the old one
  // at (0, 0) would be found too.
  EXPECT_EQ(std::vector<uint8_t>(*r, *r + kW * kH * 4), want.data);
  EXPECT_FALSE(c->changeSignal()->changed());
}

TEST_F(StreamTest, ACaptureClearsTheSignalAsItBeginsSoAFrameDuringItIsNotLost) {
  auto c = started();
  ASSERT_TRUE(c);
  deliver(filled(8, 6, {1, 1, 1, 255}));
  ASSERT_TRUE(c->capture());
  bool arrive = true;
  // The frame comes while the capture asks for the pointer, after it took the frame it had.
  mac_.onPointerRead = [&] {
    // Lets the extra frame arrive once; the later capture reads the pointer as well and would
    // otherwise bring in another.
    if (!arrive) return;
    arrive = false;
    // Waits for the stream's queue in the middle of a capture, so it works only if capture() does
    // not hold the sink's lock while it asks for the pointer.
    deliver(filled(8, 6, {2, 2, 2, 255}));
  };
  mac_.pushFrame(filled(8, 6, {9, 9, 9, 255}));
  mac_.settle();
  auto r = c->capture();
  ASSERT_TRUE(r);
  EXPECT_EQ(pixel(*r, kW, 5, 5), (Px{9, 9, 9, 255}));
  // The frame of 2s raised the flag during the capture. Were the flag cleared at the end of
  // capture(), this frame would stay unseen until the next change.
  EXPECT_TRUE(c->changeSignal()->changed());
  auto next = c->capture();
  ASSERT_TRUE(next);
  EXPECT_EQ(pixel(*next, kW, 5, 5), (Px{2, 2, 2, 255}));
  EXPECT_FALSE(c->changeSignal()->changed());
}

TEST_F(StreamTest, WithoutThePointerTapThereIsNoSignalAndOneLogLine) {
  struct Case {
    const char* name;
    bool refused;
    bool functions;
    const char* why;
  } cases[] = {
      {"refused by the system", true, true, "vom System abgelehnt"},
      {"functions missing", false, false, "Funktionen fehlen"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FakeMac::Options opts = withStream();
    opts.pointerTap = k.functions;
    binding_ = mac_.binding(opts);
    mac_.tapRefused = k.refused;
    // Must exist before the capturer starts, since the line is written while it is being created.
    LogCapture log;
    auto c = started();
    ASSERT_TRUE(c);
    // Null tells the desk loop to go on comparing pictures; the stream itself keeps delivering, as
    // the capture below shows.
    EXPECT_EQ(c->changeSignal(), nullptr);
    deliver(filled(8, 6, {7, 7, 7, 255}));
    auto r = c->capture();
    ASSERT_TRUE(r);
    EXPECT_EQ(pixel(*r, kW, 5, 5), (Px{7, 7, 7, 255}));
    const std::string lines = log.lines();
    const std::string want =
        std::string("Bildschirmaufnahme: Zeigerbewegungen nicht verfolgbar (") + k.why +
        "), Bild wird alle 40 ms verglichen\n";
    EXPECT_NE(lines.find(want), std::string::npos) << lines;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
    c.reset();
    EXPECT_EQ(mac_.tapsAlive(), 0);
    EXPECT_EQ(mac_.runLoopThreads(), 0);
  }
}

TEST_F(StreamTest, ATapTheSystemSwitchedOffIsSwitchedOnAgain) {
  auto c = started();
  ASSERT_TRUE(c);
  int enables = 0;
  for (uint32_t why : {0xFFFFFFFEu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(why);
    ASSERT_TRUE(c->capture());
    mac_.postTapEvent(why);
    mac_.settleTaps();
    EXPECT_TRUE(mac_.taps()[0].enabled);
    // Counts 1 for the timeout and 2 for the user input: one switching on per notice, and none for
    // the tap's creation.
    EXPECT_EQ(mac_.taps()[0].enables, ++enables);
    // Moves while it was off went unseen.
    EXPECT_TRUE(c->changeSignal()->changed());
    ASSERT_TRUE(c->capture());
    // Shows that events really flow again, beyond the tap merely being marked as enabled.
    mac_.moveMouse({1, 1});
    mac_.settleTaps();
    EXPECT_TRUE(c->changeSignal()->changed());
  }
}

// Moves keep coming from another thread while the capturer is closed or destroyed; the tap's
// thread ends with it and nothing reaches the capturer afterwards.
TEST_F(StreamTest, ClosingEndsTheTapThreadAndLaterMovesAreHarmless) {
  for (bool viaClose : {true, false}) {
    SCOPED_TRACE(viaClose ? "closed" : "destroyed");
    auto c = started();
    ASSERT_TRUE(c);
    mac_.moveMouse({1, 1});
    mac_.settleTaps();
    EXPECT_EQ(mac_.runLoopsRunning(), 1);
    std::atomic<int> told{0};
    c->changeSignal()->setNotify([&told] { ++told; });
    {
      // Joined at the end of this block, after the capturer is gone, so that events keep coming
      // during the entire teardown.
      std::jthread mover([this](std::stop_token st) {
        while (!st.stop_requested()) mac_.postTapEvent(5);
      });
      if (viaClose) {
        c->close();
        // close() alone must end the tap; destroying the capturer afterwards has to cope with a
        // tap that is already gone.
        EXPECT_EQ(mac_.tapsAlive(), 0);
      }
      c.reset();
    }
    EXPECT_EQ(mac_.runLoopsRunning(), 0);
    EXPECT_EQ(mac_.runLoopThreads(), 0);
    EXPECT_EQ(mac_.runLoopSourcesAlive(), 0);
    // Taken once the mover has ended, so the count can grow only through the event posted next.
    const int delivered = mac_.taps().back().delivered;
    mac_.postTapEvent(5);
    mac_.settleTaps();
    EXPECT_EQ(mac_.taps().back().delivered, delivered);
    EXPECT_TRUE(mac_.taps().back().invalidated);
  }
}

// The capturer may close before its tap's thread has entered its run loop, when a stop alone
// would be lost and the thread never end.
TEST_F(StreamTest, AClosingBeforeTheTapsRunLoopRunsStillEndsIt) {
  mac_.holdRunLoops(true);
  auto c = started();
  ASSERT_TRUE(c);
  // Destruction joins the tap's thread, which is held back here, so doing it on the test's own
  // thread would block before the hold could be lifted.
  std::jthread closer([&c] { c.reset(); });
  mac_.waitRunLoopStops(1);
  // Lifted only after a stop was requested, which forces the order under test: first the stop,
  // then the entry into the run loop.
  mac_.holdRunLoops(false);
  closer.join();
  EXPECT_EQ(mac_.runLoopThreads(), 0);
  EXPECT_EQ(mac_.tapFaults(), 0);
}

// The overlay is drawn straight onto the newest frame and moved by putting back what it covered:
// after any sequence of pointer places and banners, the picture is the frame with the current
// overlay, nothing left of an earlier one.
TEST_F(StreamTest, TheOverlayMovesOverTheSameFrameWithoutSpoilingIt) {
  constexpr int kBigW = 64, kBigH = 120;  // 32 x 60 points at scale 2
  mac_.displays = {{1, {{0, 0}, {32, 60}}, 32, 64}};
  auto made = StreamCapturer::create(*binding_, clock_, 0, 0, kBigW, kBigH, kStreamStartLimit);
  ASSERT_TRUE(made) << made.error().message();
  auto& c = *made;
  // Draws each expected overlay onto a clean copy of the frame, with the same size, scale 2 and
  // origin as the capturer's own.
  FrameOverlay reference(*binding_, clock_, kBigW, kBigH, 2, 0, 0);
  FakeFrame frame = makeFrame(kBigW, kBigH);
  using Look = FrameOverlay::Look;
  struct Step {
    const char* name;
    std::optional<CgPoint> pointer;  // points
    bool inputAllowed;
    bool newFrame;
    Look want;  // pointer in pixels
  } steps[] = {
      {"pointer", CgPoint{2, 40}, true, true, {std::pair(4, 80), 0}},
      {"moved", CgPoint{20, 45}, true, false, {std::pair(40, 90), 0}},
      {"cut at the right and bottom edges", CgPoint{28, 55}, true, false, {std::pair(56, 110), 0}},
      {"banner", CgPoint{5, 20}, false, false, {std::pair(10, 40), 2}},
      {"under the banner", CgPoint{8, 3}, false, false, {std::pair(16, 6), 2}},
      {"new frame below the banner", CgPoint{8, 3}, false, true, {std::pair(16, 6), 2}},
      {"banner gone", CgPoint{8, 30}, true, false, {std::pair(16, 60), 0}},
      {"left of the display", CgPoint{-3, 10}, true, false, {std::pair(-6, 20), 0}},
      {"no pointer", std::nullopt, true, false, {std::nullopt, 0}},
  };
  uint8_t shade = 0;
  for (const auto& k : steps) {
    SCOPED_TRACE(k.name);
    mac_.pointer = k.pointer;
    mac_.inputAllowed = k.inputAllowed;
    clock_.advance(3s);  // the permissions are looked at again
    if (k.newFrame) {
      ++shade;
      // Changes one byte per pixel and leaves the position in the first two, so both an outdated
      // frame and a pixel restored to the wrong place are noticed.
      for (size_t i = 2; i < frame.data.size(); i += 4) frame.data[i] = shade;
      deliver(frame);
    }
    auto r = c->capture();
    ASSERT_TRUE(r);
    std::vector<uint8_t> want = frame.data;
    reference.draw(want.data(), k.want);
    // The overlay may be cut off but not dropped: pointer (28, 55) becomes pixel (56, 110), which
    // leaves 8 columns and 10 rows of the 64 x 120 frame, and (-3, 10) becomes (-6, 20), left of
    // the frame.
    EXPECT_EQ(std::vector<uint8_t>(*r, *r + want.size()), want);
  }
}

TEST(CaptureChoiceTest, BildInTheEnvironmentForcesSingleImages) {
  // The value must match exactly, including case: "Bild" counts as no choice. A null value stands
  // for the variable being unset.
  const struct {
    const char* value;
    CaptureChoice want;
  } cases[] = {{nullptr, CaptureChoice::kAuto},
               {"bild", CaptureChoice::kImages},
               {"Bild", CaptureChoice::kAuto},
               {"stream", CaptureChoice::kAuto}};
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("QUORVANE_CAPTURE", c.value, 1);
    } else {
      ::unsetenv("QUORVANE_CAPTURE");
    }
    EXPECT_EQ(captureChoiceFromEnv(), c.want) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("QUORVANE_CAPTURE");
}

// Through the seam, as the desk loop uses it: capture, a stop by the system, a new capturer.
TEST_F(StreamTest, ASessionRecoversThroughTheSeamAfterTheSystemStopsTheStream) {
  ::unsetenv("QUORVANE_CAPTURE");
  // The environment was cleared above, so an outside setting cannot force single images and keep
  // the stream from being used.
  DarwinPlatform platform(*binding_, clock_,
                          [](const std::vector<std::string>&) { return base::Status{}; });
  auto c = platform.newCapturer(0, 0, kW, kH);
  ASSERT_TRUE(c);
  deliver(filled(8, 6, {4, 4, 4, 255}));
  ASSERT_TRUE((*c)->capture());
  mac_.stopBySystem(-3821);
  mac_.settle();
  ASSERT_FALSE((*c)->capture());
  // Destroys the capturer inside the result, and with it the stopped stream, before the next one
  // is requested.
  c->reset();
  auto next = platform.newCapturer(0, 0, kW, kH);
  ASSERT_TRUE(next);
  deliver(filled(8, 6, {6, 6, 6, 255}));
  auto r = (*next)->capture();
  ASSERT_TRUE(r);
  EXPECT_EQ(pixel(*r, kW, 0, 5), (Px{6, 6, 6, 255}));
  // A second stream proves that the session recovered with a new stream and did not fall back to
  // single images.
  EXPECT_EQ(mac_.streams().size(), 2u);
}

}  // namespace
}  // namespace remote::darwin
