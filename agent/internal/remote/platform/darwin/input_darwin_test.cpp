/*
 * Drives an Injector against a FakeMac and compares the events it posts, written as short text
 * lines, with the expected ones. Mouse and key messages or text go in, the injector creates and
 * posts events through the fake's binding, and describe() turns each recorded event into one line.
 * Fake clocks set the time between clicks and record any waiting, so no test sleeps. Tables that
 * need fresh click or modifier state build a new fake and injector for each row, as the injector
 * remembers held keys, buttons and clicks between calls.
 */
#include "remote/platform/darwin/input_darwin.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "remote/platform/darwin/keys_darwin.h"
#include "testing/base/fake_clock.h"
#include "testing/remote/platform/darwin/fake_mac.h"
#include "testing/remote/step_clock.h"

namespace remote::darwin {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Mouse lines read type, button, position, click state and flags, so "M1 b0 10,0 c2 f0" is the
// second left press at (10, 0). Key lines read key code, + for down or - for up, and flags in hex,
// followed by any attached UTF-16 units. Scroll lines read unit, axis count and the three wheel
// values, without flags.
std::string describe(const FakeEvent& e) {
  char buf[160];
  switch (e.kind) {
    case FakeEvent::kMouse:
      std::snprintf(buf, sizeof buf, "M%u b%u %g,%g c%lld f%llx", e.type, e.button, e.at.x, e.at.y,
                    static_cast<long long>(e.clickState), static_cast<unsigned long long>(e.flags));
      break;
    case FakeEvent::kKey: {
      std::snprintf(buf, sizeof buf, "K%u%c f%llx", e.key, e.down ? '+' : '-',
                    static_cast<unsigned long long>(e.flags));
      std::string s = buf;
      // Each unit is printed by itself, so an emoji shows up as its two surrogates.
      for (char16_t u : e.unicode) {
        std::snprintf(buf, sizeof buf, " u%04X", static_cast<unsigned>(u));
        s += buf;
      }
      return s;
    }
    case FakeEvent::kScroll:
      std::snprintf(buf, sizeof buf, "S%u n%u %d,%d,%d", e.units, e.wheelCount, e.wheel[0],
                    e.wheel[1], e.wheel[2]);
      break;
    case FakeEvent::kLocation:
      return "location";
  }
  return buf;
}

// For tests that make their own fake; unlike the fixture's posted(), it checks neither the tap nor
// the releases.
Lines postedLines(const FakeMac& mac) {
  Lines out;
  for (const auto& e : mac.posted()) out.push_back(describe(e));
  return out;
}

// Holds one fake Mac and one injector for a whole test, so state carries over from call to call.
class InputTest : public ::testing::Test {
 protected:
  // Also checks what holds for each posted event whatever the test: it went to tap 0 and had its
  // flags set explicitly.
  Lines posted() {
    Lines out;
    for (const auto& e : mac_.posted()) {
      EXPECT_EQ(e.tap, 0u);
      EXPECT_TRUE(e.flagsSet);
      out.push_back(describe(e));
    }
    EXPECT_EQ(mac_.live(), 0);  // every created event was released
    return out;
  }
  void mouse(uint8_t action, uint8_t button, int x, int y, int16_t wheel = 0) {
    inj_.injectMouse(geo_, action, button, x, y, wheel);
  }
  FakeMac mac_;
  // Member order matters: the binding needs the fake, and the injector keeps references to the
  // binding and the clock, so it is declared after them and destroyed before them.
  std::unique_ptr<Binding> binding_ = mac_.binding();
  base::FakeClock clock_;
  Injector inj_{*binding_, clock_};
  // Origin 0 and scale 1 make pixels and global points the same, so expected positions can be read
  // off the input.
  CaptureGeometry geo_{0, 0, 1};
};

// The rows sit right at the limits: 499 ms counts on and 500 ms does not, 2 points away counts on
// and 5 does not. A release keeps the count of the press before it.
TEST_F(InputTest, ClickCounting) {
  // The clock moves by afterMs before the step's message is sent, so the value is the gap to the
  // previous step.
  struct Step {
    int afterMs;
    uint8_t action, button;
    int x;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Lines want;
  } cases[] = {
      {"double then triple click",
       {{0, 1, 0, 10}, {0, 2, 0, 10}, {300, 1, 0, 12}, {0, 2, 0, 12}, {300, 1, 0, 12}},
       {"M1 b0 10,0 c1 f0", "M2 b0 10,0 c1 f0", "M1 b0 12,0 c2 f0", "M2 b0 12,0 c2 f0",
        "M1 b0 12,0 c3 f0"}},
      {"another button starts again",
       {{0, 1, 0, 10}, {100, 1, 1, 10}},
       {"M1 b0 10,0 c1 f0", "M3 b1 10,0 c1 f0"}},
      {"5 points away starts again",
       {{0, 1, 0, 10}, {100, 1, 0, 15}},
       {"M1 b0 10,0 c1 f0", "M1 b0 15,0 c1 f0"}},
      {"500 ms later starts again",
       {{0, 1, 0, 10}, {500, 1, 0, 10}},
       {"M1 b0 10,0 c1 f0", "M1 b0 10,0 c1 f0"}},
      {"499 ms later still counts",
       {{0, 1, 0, 10}, {499, 1, 0, 10}},
       {"M1 b0 10,0 c1 f0", "M1 b0 10,0 c2 f0"}},
      {"button 4 acts on the right button",
       {{0, 1, 4, 10}, {0, 2, 4, 10}},
       {"M3 b1 10,0 c1 f0", "M4 b1 10,0 c1 f0"}},
      {"release before any press carries click state 1", {{0, 2, 2, 10}}, {"M26 b2 10,0 c1 f0"}},
      {"unknown actions do nothing", {{0, 5, 0, 10}, {0, 255, 0, 10}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMac mac;
    auto b = mac.binding();
    // Click state lives in the injector, so a row must not inherit the last press of the row
    // before. The shared clock does no harm, as only differences between presses count.
    Injector inj(*b, clock_);
    for (const auto& s : c.steps) {
      clock_.advance(std::chrono::milliseconds(s.afterMs));
      inj.injectMouse(geo_, s.action, s.button, s.x, 0, 0);
    }
    EXPECT_EQ(postedLines(mac), c.want);
    EXPECT_EQ(mac.live(), 0);
  }
}

// 201 / 2 - 1280 = -1179.5 and 100 / 2 + 10 = 60. A move sets no click state, which the fake shows
// as c-1.
TEST_F(InputTest, PixelsMapToGlobalPoints) {
  geo_ = {-1280, 10, 2};
  mouse(0, 0, 201, 100);
  EXPECT_EQ(posted(), (Lines{"M5 b0 -1179.5,60 c-1 f0"}));
}

// The drag type follows the buttons held and not the button in the message. Right alone gives type
// 7; with left also down, left wins and gives 6; the third button gives 27; with none held it is a
// plain move, type 5.
TEST_F(InputTest, MovesWhileButtonsAreHeldAreDrags) {
  mouse(1, 1, 0, 0);  // right held
  mouse(0, 0, 1, 0);
  mouse(1, 0, 0, 0);  // left and right held
  mouse(0, 2, 2, 0);  // the message's button does not matter
  // Both buttons go up before the third is pressed, as a held left or right one would take
  // precedence over it.
  mouse(2, 0, 0, 0);
  mouse(2, 1, 0, 0);
  mouse(1, 2, 0, 0);
  mouse(0, 0, 3, 0);
  mouse(2, 2, 0, 0);
  mouse(0, 0, 4, 0);
  Lines got = posted();
  Lines moves;
  // Keeps only moves and drags and cuts each line after the button, as positions are not the point
  // here. The space in each prefix makes the whole type number match.
  for (const auto& l : got)
    if (l.rfind("M5 ", 0) == 0 || l.rfind("M6 ", 0) == 0 || l.rfind("M7 ", 0) == 0 ||
        l.rfind("M27 ", 0) == 0)
      moves.push_back(l.substr(0, l.find(' ', l.find(' ') + 1)));
  EXPECT_EQ(moves, (Lines{"M7 b1", "M6 b0", "M27 b2", "M5 b0"}));
}

// 40 delta units make a line and the remainder is dropped: 120 gives 3 and -41 gives -1, which the
// horizontal axis turns into 1. A delta of 39 still scrolls one line, while 0 posts an event with
// no lines.
TEST_F(InputTest, WheelLines) {
  struct Case {
    uint8_t action;
    int16_t delta;
    const char* want;
  } cases[] = {{3, 120, "S1 n1 3,0,0"},   {3, 39, "S1 n1 1,0,0"}, {3, -39, "S1 n1 -1,0,0"},
               {3, -120, "S1 n1 -3,0,0"}, {3, 0, "S1 n1 0,0,0"},  {4, 120, "S1 n2 0,-3,0"},
               {4, -41, "S1 n2 0,1,0"}};
  for (const auto& c : cases) {
    mouse(c.action, 0, 500, 500, c.delta);
    // Events pile up in the shared fake, so only the newest belongs to this row.
    EXPECT_EQ(describe(mac_.posted().back()), c.want) << c.delta;
  }
}

// One key message in PC scan codes; the numbers in the expected lines are Mac key codes.
struct KeyStep {
  bool pressed;
  uint16_t scan;
  bool extended;
};

// Left Ctrl is not posted at once, because it may be the first half of AltGr. When right Alt
// follows, as in the AltGr+Q row, the Ctrl vanishes and only key 61 with the Option flag appears.
// When another key or its own release follows, the Command press goes out first. Codes without a
// Mac key leave no event.
TEST_F(InputTest, KeySequences) {
  struct Case {
    const char* name;
    std::vector<KeyStep> steps;
    Lines want;
  } cases[] = {
      {"Ctrl+C arrives as Command+C",
       {{true, 29, false}, {true, 46, false}, {false, 46, false}, {false, 29, false}},
       {"K55+ f100000", "K8+ f100000", "K8- f100000", "K55- f0"}},
      {"AltGr+Q is right Option+Q, no Command",
       {{true, 29, false},
        {true, 56, true},
        {true, 16, false},
        {false, 16, false},
        {false, 29, false},
        {false, 56, true}},
       {"K61+ f80000", "K12+ f80000", "K12- f80000", "K61- f0"}},
      {"a lone left-Ctrl tap",
       {{true, 29, false}, {false, 29, false}},
       {"K55+ f100000", "K55- f0"}},
      {"repeated left-Ctrl presses post one Command press",
       {{true, 29, false}, {true, 29, false}, {true, 29, false}, {true, 31, false}},
       {"K55+ f100000", "K1+ f100000"}},
      {"right Ctrl is right Command at once", {{true, 29, true}}, {"K54+ f100000"}},
      {"extended and ordinary codes differ",
       {{true, 28, false}, {true, 28, true}, {true, 56, false}, {false, 56, false}},
       {"K36+ f0", "K76+ f0", "K58+ f80000", "K58- f0"}},
      {"Caps Lock sets no flag", {{true, 58, false}}, {"K57+ f0"}},
      {"unknown and zero codes are ignored",
       {{true, 70, false},
        {true, 84, false},
        {true, 85, false},
        {true, 89, false},
        {true, 0, false},
        {true, 93, true}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMac mac;
    auto b = mac.binding();
    // A new injector starts with no held modifier and an empty AltGr filter.
    Injector inj(*b, clock_);
    for (const auto& s : c.steps) inj.key(s.pressed, s.scan, s.extended, 0);
    EXPECT_EQ(postedLines(mac), c.want);
  }
}

// The sizes catch an entry added or lost by accident. The extended flag picks the table, so scan
// code 29 is key 54 with it and 55 without. Caps Lock, key 57, has no modifier mask.
TEST(KeyTablesTest, LookupsAndSizes) {
  EXPECT_EQ(kScanKeys.size(), 85u);
  EXPECT_EQ(kExtKeys.size(), 16u);
  EXPECT_EQ(kModMasks.size(), 8u);
  EXPECT_EQ(macKeyFor(29, true), 54);
  EXPECT_EQ(macKeyFor(29, false), 55);
  EXPECT_EQ(macKeyFor(41, false), 10);
  EXPECT_EQ(macKeyFor(86, false), 50);
  EXPECT_EQ(macKeyFor(70, false), std::nullopt);
  EXPECT_EQ(modMaskFor(62), 0x40000u);
  EXPECT_EQ(modMaskFor(57), std::nullopt);
}

// Letters go out as Unicode strings here, while Tab and Return are real keys without one. In
// "\r\n" the CR is skipped and the LF gives the Return. 0xFF and the cut-off sequence starting
// with 0xC3 become one U+FFFD each.
TEST(TypeTextTest, CharactersAndLineEnds) {
  struct Case {
    const char* name;
    std::string text;
    Lines want;
  } cases[] = {
      {"a and an emoji",
       "a\xF0\x9F\x98\x80",
       {"K90+ f0 u0061", "K90- f0 u0061", "K90+ f0 uD83D uDE00", "K90- f0 uD83D uDE00"}},
      {"CR LF gives one Return, tab is the Tab key",
       "x\r\n\ty",
       {"K90+ f0 u0078", "K90- f0 u0078", "K36+ f0", "K36- f0", "K48+ f0", "K48- f0",
        "K90+ f0 u0079", "K90- f0 u0079"}},
      {"each bad byte is U+FFFD",
       "\xFF\xC3",
       {"K90+ f0 uFFFD", "K90- f0 uFFFD", "K90+ f0 uFFFD", "K90- f0 uFFFD"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMac mac;
    auto b = mac.binding();
    StepClock clock{StepClock::Waits::kSkipped};
    Injector inj(*b, clock);
    inj.typeText(c.text);
    EXPECT_EQ(postedLines(mac), c.want);
    // Typing must not wait by itself, since pacing is the caller's job.
    EXPECT_EQ(clock.slept(), base::Clock::duration(0));
    EXPECT_EQ(mac.live(), 0);
  }
}

// Shift goes down with flag 20000, the typed "b" carries none, and the A key pressed afterwards
// has the flag again without a new Shift press.
TEST(TypeTextTest, HeldShiftIsLeftOutOfTypedTextAndKeptAfterwards) {
  FakeMac mac;
  auto b = mac.binding();
  StepClock clock{StepClock::Waits::kSkipped};
  Injector inj(*b, clock);
  inj.key(true, 42, false, 0);
  inj.typeText("b");
  inj.key(true, 30, false, 0);
  EXPECT_EQ(postedLines(mac),
            (Lines{"K56+ f20000", "K90+ f0 u0062", "K90- f0 u0062", "K0+ f20000"}));
}

// Characters of the layout go as its keys with their modifier flags (Shift 20000, Option
// 80000), a dead key first where the layout has one; the rest as F20 (key 90) carrying the
// character.
TEST(TypeTextTest, CharactersGoThroughTheKeyboardLayout) {
  using L = FakeMac::Layout;
  // Each key of a character gives a press and a release with the same flags. On the US layout ü is
  // the dead key 32 with Option and then key 32 alone, and € is key 19 with a0000, which is Shift
  // 20000 and Option 80000 together.
  struct Case {
    L layout;
    std::string text;
    Lines want;
  } cases[] = {
      {L::kGerman,
       "Grüße",
       {"K5+ f20000", "K5- f20000", "K15+ f0", "K15- f0", "K33+ f0", "K33- f0", "K27+ f0",
        "K27- f0", "K14+ f0", "K14- f0"}},
      {L::kGerman,
       "@€{}",
       {"K37+ f80000", "K37- f80000", "K14+ f80000", "K14- f80000", "K28+ f80000", "K28- f80000",
        "K25+ f80000", "K25- f80000"}},
      // ^ is dead on the German layout: alone it is the dead key and space, then a on its own.
      {L::kGerman, "^a", {"K10+ f0", "K10- f0", "K49+ f0", "K49- f0", "K0+ f0", "K0- f0"}},
      {L::kGerman,
       "é`",
       {"K24+ f0", "K24- f0", "K14+ f0", "K14- f0", "K24+ f20000", "K24- f20000", "K49+ f0",
        "K49- f0"}},
      {L::kGerman, "\xF0\x9F\x98\x80", {"K90+ f0 uD83D uDE00", "K90- f0 uD83D uDE00"}},
      {L::kUs,
       "Grüße",
       {"K5+ f20000", "K5- f20000", "K15+ f0", "K15- f0", "K32+ f80000", "K32- f80000", "K32+ f0",
        "K32- f0", "K1+ f80000", "K1- f80000", "K14+ f0", "K14- f0"}},
      {L::kUs,
       "@€{}",
       {"K19+ f20000", "K19- f20000", "K19+ fa0000", "K19- fa0000", "K33+ f20000", "K33- f20000",
        "K30+ f20000", "K30- f20000"}},
      {L::kUs, "^a", {"K22+ f20000", "K22- f20000", "K0+ f0", "K0- f0"}},
      // Not on the layout (the fake's German has no x with Shift): the Unicode way.
      {L::kGerman, "X\t", {"K90+ f0 u0058", "K90- f0 u0058", "K48+ f0", "K48- f0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FakeMac mac;
    // Set for each row before any text is typed, because the injector reads the layout when
    // typeText() runs.
    mac.layout = c.layout;
    auto b = mac.binding();
    StepClock clock{StepClock::Waits::kSkipped};
    Injector inj(*b, clock);
    inj.typeText(c.text);
    EXPECT_EQ(postedLines(mac), c.want);
    EXPECT_EQ(mac.live(), 0);
  }
}

// A fake Mac with the German layout, and an injector on it made with the binding's options.
class LayoutTypingTest : public ::testing::Test {
 protected:
  LayoutTypingTest() { mac_.layout = FakeMac::Layout::kGerman; }
  // Builds the binding first, because the injector keeps a reference to it. The returned reference
  // holds until the next call, which replaces both objects.
  Injector& injector(FakeMac::Options opts = {}) {
    binding_ = mac_.binding(opts);
    inj_ = std::make_unique<Injector>(*binding_, clock_);
    return *inj_;
  }

  FakeMac mac_;
  StepClock clock_{StepClock::Waits::kSkipped};
  std::unique_ptr<Binding> binding_;
  std::unique_ptr<Injector> inj_;
};

// The layout is looked up once per text: a switch between two texts changes the keys of the
// second; within a text it is not looked at again.
TEST_F(LayoutTypingTest, ALayoutSwitchBetweenTextsIsFollowed) {
  // Y and Z trade places between the two layouts: "yz" is keys 6 and 16 on the German one and 16
  // and 6 on the US one.
  Injector& inj = injector();
  inj.typeText("yz");
  mac_.layout = FakeMac::Layout::kUs;
  inj.typeText("yz");
  EXPECT_EQ(postedLines(mac_), (Lines{"K6+ f0", "K6- f0", "K16+ f0", "K16- f0", "K16+ f0",
                                      "K16- f0", "K6+ f0", "K6- f0"}));
  // Two lookups for four characters: one for each text, not one for each character.
  EXPECT_EQ(mac_.layoutSourceCopies, 2);
  EXPECT_EQ(mac_.live(), 0);
}

// The held Shift must not turn "a" into a capital, while "G" brings a Shift flag of its own. That
// flag is cleared after the stroke, and the held one is back for the A key at the end.
TEST_F(LayoutTypingTest, HeldShiftIsLeftOutOfLayoutKeysAndKeptAfterwards) {
  Injector& inj = injector();
  inj.key(true, 42, false, 0);
  inj.typeText("aG");
  inj.key(true, 30, false, 0);
  EXPECT_EQ(postedLines(mac_),
            (Lines{"K56+ f20000", "K0+ f0", "K0- f0", "K5+ f20000", "K5- f20000", "K0+ f20000"}));
}

// The layout is read on the main queue. When that does not answer in time, texts go the Unicode
// way, and only the first waits; once the answer has come, the layout's keys are used again.
TEST_F(LayoutTypingTest, AMainQueueThatDoesNotAnswerFallsBackToUnicodeStrings) {
  // The layout request stays queued until the test runs the queue by hand.
  mac_.mainQueueServed = false;
  Injector& inj = injector();
  inj.typeText("a");
  EXPECT_EQ(clock_.slept(), LayoutReader::kMainQueueWait);
  inj.typeText("a");
  // The total has not grown, so the second text did not wait again, and the queue below still
  // holds just one request.
  EXPECT_EQ(clock_.slept(), LayoutReader::kMainQueueWait);
  EXPECT_EQ(mac_.mainQueue.size(), 1u);
  // Delivers the late answer; the next text finds the layout and types key 0 instead of a Unicode
  // string.
  mac_.runMainQueue();
  inj.typeText("a");
  EXPECT_EQ(postedLines(mac_), (Lines{"K90+ f0 u0061", "K90- f0 u0061", "K90+ f0 u0061",
                                      "K90- f0 u0061", "K0+ f0", "K0- f0"}));
}

// A layout that can't be read gives no map, so each character takes the Unicode way and typing
// still works.
TEST_F(LayoutTypingTest, WithoutTheLayoutSlotsTextGoesTheUnicodeWay) {
  FakeMac::Options opts;
  opts.keyboardLayout = false;
  injector(opts).typeText("a");
  EXPECT_EQ(postedLines(mac_), (Lines{"K90+ f0 u0061", "K90- f0 u0061"}));
}

// The press is counted before its event is created, so the lost first press still makes the next
// one, 100 ms later, a double click.
TEST_F(InputTest, FailedEventCreationSkipsTheEventButKeepsTheState) {
  mac_.failEventCreation = true;
  mouse(1, 0, 10, 0);
  mac_.failEventCreation = false;
  clock_.advance(100ms);
  mouse(1, 0, 10, 0);
  EXPECT_EQ(posted(), (Lines{"M1 b0 10,0 c2 f0"}));
}

// The button goes up at the pointer's present place (30, 40), not where it was pressed. Keys
// follow in ascending key code, so key 0 is released while Shift, key 56, still sets its flag, and
// the last event has none.
TEST_F(InputTest, ReleaseInputLetsGoOfEverythingHeld) {
  mac_.pointer = CgPoint{30, 40};
  mouse(1, 0, 10, 0);
  inj_.key(true, 42, false, 0);  // Shift
  inj_.key(true, 30, false, 0);  // A
  inj_.releaseInput();
  Lines got = posted();
  // Three presses and three releases; stopping here on another count keeps the indexes below in
  // range.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[3], "M2 b0 30,40 c-1 f20000");
  EXPECT_EQ(got[4], "K0- f20000");
  EXPECT_EQ(got[5], "K56- f0");
  EXPECT_EQ(inj_.state().modFlags, 0u);
}

// With a failed binding each entry point must return before it calls into CoreGraphics, so the
// fake records no event at all.
TEST(InputFailedBindingTest, EverythingIsANoOp) {
  FakeMac mac;
  auto b = mac.binding(base::Error("CoreGraphics: weg"));
  base::FakeClock clock;
  Injector inj(*b, clock);
  inj.injectMouse({0, 0, 1}, 1, 0, 1, 1, 0);
  inj.key(true, 30, false, 0);
  inj.typeText("abc");
  inj.releaseInput();
  EXPECT_TRUE(mac.events.empty());
}

}  // namespace
}  // namespace remote::darwin
