#include "mac/binding.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace remote::darwin {
namespace {

// Paths of the stand-in frameworks, built beside this test.
FrameworkPaths complete() {
  return {FAKE_CG_PATH, FAKE_CF_PATH, FAKE_AS_PATH, FAKE_APPKIT_PATH, "", ""};
}

std::string loaderMessage(const std::string& path) {
  EXPECT_EQ(::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL), nullptr);
  return ::dlerror();
}

bool isLoaded(const char* path) {
  return ::dlopen(path, RTLD_NOW | RTLD_NOLOAD) != nullptr;
}

TEST(DoLoadCGTest, CompleteSystemBindsEverySlotAndSymbol) {
  CGSlots s;
  ObjcSlots objc;
  ASSERT_TRUE(doLoadCG(complete(), s, objc));
  EXPECT_NE(s.CGMainDisplayID, nullptr);
  EXPECT_NE(s.CGDisplayCreateImage, nullptr);
  EXPECT_NE(s.CGPreflightScreenCaptureAccess, nullptr);
  EXPECT_NE(s.CGEventPost, nullptr);
  EXPECT_NE(s.CFDictionaryCreate, nullptr);
  EXPECT_NE(s.AXIsProcessTrustedWithOptions, nullptr);
  // The data symbols are addresses of the stored objects, not the objects.
  EXPECT_EQ(*static_cast<const void* const*>(s.kCFBooleanTrue), s.kCFBooleanTrue);
  EXPECT_EQ(*static_cast<const void* const*>(s.kAXTrustedCheckOptionPrompt),
            s.kAXTrustedCheckOptionPrompt);
  EXPECT_NE(s.kCFTypeDictionaryKeyCallBacks, nullptr);
  EXPECT_NE(s.kCFTypeDictionaryValueCallBacks, nullptr);
  EXPECT_TRUE(objc.complete());
  EXPECT_TRUE(s.pointerTapComplete());
  EXPECT_EQ(*static_cast<const void* const*>(s.kCFRunLoopCommonModes), s.kCFRunLoopCommonModes);
}

TEST(DoLoadCGTest, MissingRequiredFunctionsAreListedInBindingOrder) {
  CGSlots s;
  ObjcSlots objc;
  auto st = doLoadCG({FAKE_CG_LEAN_PATH, FAKE_CF_LEAN_PATH, FAKE_AS_PATH, FAKE_APPKIT_PATH, "", ""},
                     s, objc);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "Systemfunktionen fehlen: [CGEventCreateScrollWheelEvent2 CFDictionaryCreate]");
  // Missing optional functions and data symbols are no error; what was found stays bound.
  EXPECT_EQ(s.CGDisplayCreateImage, nullptr);
  EXPECT_EQ(s.CGPreflightScreenCaptureAccess, nullptr);
  EXPECT_EQ(s.kCFTypeDictionaryKeyCallBacks, nullptr);
  EXPECT_NE(s.CGEventPost, nullptr);
  EXPECT_NE(s.kCFBooleanTrue, nullptr);
}

TEST(DoLoadCGTest, WithoutOptionalFunctionsTheBindingSucceeds) {
  // CGDisplayCreateImage, CGPreflight.. and CGRequest.. absent; everything required present.
  CGSlots s;
  ObjcSlots objc;
  FrameworkPaths p = complete();
  p.coreGraphics = FAKE_CG_OPTLESS_PATH;
  ASSERT_TRUE(doLoadCG(p, s, objc));
  EXPECT_EQ(s.CGDisplayCreateImage, nullptr);
  EXPECT_EQ(s.CGRequestScreenCaptureAccess, nullptr);
  EXPECT_FALSE(s.pointerTapComplete());  // without the tap the rest of the run loop is no use
  EXPECT_NE(s.CFRunLoopRun, nullptr);
  EXPECT_NE(s.CGEventCreateScrollWheelEvent2, nullptr);
}

TEST(DoLoadCGTest, WithoutTheStreamFrameworksTheBindingSucceedsWithoutTheStream) {
  // A Mac before 12.3 has no ScreenCaptureKit: the stream is left out, nothing else.
  CGSlots s;
  ObjcSlots objc;
  FrameworkPaths p = complete();
  p.screenCaptureKit = p.coreMedia = p.coreVideo = p.libSystem = "/nonexistent/Frameworks/Gone";
  ASSERT_TRUE(doLoadCG(p, s, objc));
  EXPECT_NE(s.CGDisplayCreateImage, nullptr);
  EXPECT_EQ(s.CMSampleBufferGetImageBuffer, nullptr);
  EXPECT_EQ(s._NSConcreteStackBlock, nullptr);
  EXPECT_FALSE(s.streamComplete());
  EXPECT_TRUE(objc.complete());
}

TEST(DoLoadCGTest, FirstFrameworkThatCannotBeOpenedEndsTheBinding) {
  // The probes are copies that no other test opens, so RTLD_NOLOAD tells whether this binding
  // went on to open them. Cases run in order: each opens only frameworks before its gap.
  const std::string gone = "/nonexistent/Frameworks/Missing";
  struct Case {
    int missing;
    const char* name;
  } cases[] = {
      {0, "CoreGraphics"}, {1, "CoreFoundation"}, {2, "ApplicationServices"}, {3, "AppKit"}};
  const char* probes[] = {nullptr, PROBE_CF_PATH, PROBE_AS_PATH, PROBE_APPKIT_PATH};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameworkPaths p{FAKE_CG_PATH, PROBE_CF_PATH, PROBE_AS_PATH, PROBE_APPKIT_PATH, "", ""};
    std::string* slot[] = {&p.coreGraphics, &p.coreFoundation, &p.applicationServices, &p.appKit};
    *slot[c.missing] = gone;
    CGSlots s;
    ObjcSlots objc;
    auto st = doLoadCG(p, s, objc);
    ASSERT_FALSE(st);
    const std::string why = loaderMessage(gone);
    EXPECT_EQ(st.error().message(), std::string(c.name) + ": " + why);
    ASSERT_NE(st.error().unwrap(), nullptr);
    EXPECT_EQ(st.error().unwrap()->message(), why);
    EXPECT_EQ(s.CGMainDisplayID, nullptr);
    for (int later = c.missing + 1; later < 4; ++later) EXPECT_FALSE(isLoaded(probes[later]));
  }
}

// Stand-ins for the three entry points, each with the exact prototype msgSend casts to, so a
// call through the wrong one shows in the recorded name.
struct Big {
  double a, b, c;  // 24 bytes: returned in memory on x86-64
};
const char* lastEntry = nullptr;
long plainSend(Id, Sel, long x) {
  lastEntry = "plain";
  return x + 1;
}
CgPoint pointSend(Id, Sel) {
  lastEntry = "plain";
  return CgPoint{1, 2};
}
void stretSend(Big* out, Id, Sel, long x) {
  lastEntry = "stret";
  *out = Big{double(x), 0, 0};
}
long double fpretSend(Id, Sel) {
  lastEntry = "fpret";
  return 2.5L;
}

TEST(MsgSendTest, PicksTheEntryPointFromTheResultType) {
  ObjcSlots o;
  const auto entry = [](auto fn) { return reinterpret_cast<void (*)()>(fn); };
  o.objc_msgSend_stret = entry(&stretSend);
  o.objc_msgSend_fpret = entry(&fpretSend);
  o.objc_msgSend = entry(&plainSend);
  EXPECT_EQ((msgSend<long, long>(o, nullptr, nullptr, 41)), 42);
  EXPECT_STREQ(lastEntry, "plain");
  EXPECT_EQ((msgSend<Big, long>(o, nullptr, nullptr, 7)).a, 7.0);
  EXPECT_STREQ(lastEntry, "stret");
  EXPECT_EQ(msgSend<long double>(o, nullptr, nullptr), 2.5L);
  EXPECT_STREQ(lastEntry, "fpret");
  // A 16-byte struct comes back in registers, through the plain entry point.
  o.objc_msgSend = entry(&pointSend);
  EXPECT_EQ(msgSend<CgPoint>(o, nullptr, nullptr).y, 2.0);
  EXPECT_STREQ(lastEntry, "plain");
}

// The entry point per result type on each architecture. The arm64 column is the fault this
// guards: objc_msgSend_stret and objc_msgSend_fpret do not exist there, so their slots stay null
// and a message routed through one would crash only the universal executable's arm64 half.
struct EntryRule {
  const char* result;
  MsgSendEntry got[2];  // x86_64, arm64
  MsgSendEntry want[2];
};
template <class R>
EntryRule rule(const char* result, MsgSendEntry onX86, MsgSendEntry onArm64) {
  return {
      result, {msgSendEntry<R>(MacArch::kX86), msgSendEntry<R>(MacArch::kArm64)}, {onX86, onArm64}};
}

TEST(MsgSendTest, EntryPointRulesOfBothArchitectures) {
  struct Bytes17 {
    char b[17];
  };
  struct TwoLongs {
    long a, b;
  };
  using E = MsgSendEntry;
  const EntryRule rules[] = {
      rule<void>("void", E::kPlain, E::kPlain),
      rule<Id>("Id", E::kPlain, E::kPlain),
      rule<ObjcBool>("ObjcBool", E::kPlain, E::kPlain),
      rule<double>("double", E::kPlain, E::kPlain),
      rule<float>("float", E::kPlain, E::kPlain),
      rule<long double>("long double", E::kFpret, E::kPlain),
      rule<CgPoint>("CgPoint (16 bytes)", E::kPlain, E::kPlain),
      rule<TwoLongs>("TwoLongs (16 bytes)", E::kPlain, E::kPlain),
      rule<Bytes17>("Bytes17", E::kStret, E::kPlain),
      rule<Big>("Big (24 bytes)", E::kStret, E::kPlain),
      rule<CgRect>("CgRect (32 bytes)", E::kStret, E::kPlain),
  };
  for (const EntryRule& r : rules) {
    EXPECT_EQ(r.got[0], r.want[0]) << r.result << " on x86_64";
    EXPECT_EQ(r.got[1], r.want[1]) << r.result << " on arm64";
  }
}

// msgSend itself follows the rules of the architecture it is built for: with only objc_msgSend
// bound, as on an arm64 Mac, a large result still arrives when built for arm64.
TEST(MsgSendTest, BuiltForArm64OnlyThePlainEntryPointIsCalled) {
  if constexpr (kBuildArch != MacArch::kArm64) {
    GTEST_SKIP()
        << "built for x86_64; this runs where the tests are built for arm64 (Apple silicon)";
  } else {
    ObjcSlots o;
    o.objc_msgSend = reinterpret_cast<void (*)()>(+[](Id, Sel) { return CgRect{{1, 2}, {3, 4}}; });
    EXPECT_EQ(msgSend<CgRect>(o, nullptr, nullptr).size.h, 4.0);
    o.objc_msgSend = reinterpret_cast<void (*)()>(+[](Id, Sel) -> long double { return 2.5L; });
    EXPECT_EQ(msgSend<long double>(o, nullptr, nullptr), 2.5L);
  }
}

TEST(BindingTest, RacingCallersShareOneRunAndOneOutcome) {
  Binding b({FAKE_CG_LEAN_PATH, FAKE_CF_PATH, FAKE_AS_PATH, FAKE_APPKIT_PATH, "", ""});
  const base::Status* seen[2] = {};
  {
    std::jthread t1([&] { seen[0] = &b.load(); });
    std::jthread t2([&] { seen[1] = &b.load(); });
  }
  EXPECT_EQ(b.runs(), 1);
  EXPECT_EQ(seen[0], seen[1]);
  ASSERT_FALSE(*seen[0]);
  EXPECT_EQ(seen[0]->error().message(),
            "Systemfunktionen fehlen: [CGEventCreateScrollWheelEvent2]");
  EXPECT_FALSE(b.load());  // no retry
  EXPECT_EQ(b.runs(), 1);
}

TEST(BindingTest, ServedBindingReportsTheGivenOutcome) {
  CGSlots s;
  s.CGMainDisplayID = +[]() -> uint32_t { return 7; };
  Binding ok(s, {}, {});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.cg().CGMainDisplayID(), 7u);
  Binding failed(s, {}, base::Error("CoreGraphics: weg"));
  EXPECT_EQ(failed.load().error().message(), "CoreGraphics: weg");
}

}  // namespace
}  // namespace remote::darwin
