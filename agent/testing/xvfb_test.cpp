/*
 * Starts real Xvfb servers and checks separate displays, tool runs and shutdown from the outside,
 * through Xlib and command-line tools. Each test starts its own servers and lets them go at scope
 * end, so none depends on another's display.
 */
#include "testing/xvfb.h"

#include <gtest/gtest.h>
// After gtest: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>

namespace agenttest {
namespace {

TEST(Xvfb, TwoServersGetTheirOwnDisplayOfTheRequestedSize) {
  auto a = Xvfb::start(640, 480);
  ASSERT_TRUE(a) << a.error().message();
  auto b = Xvfb::start(320, 200);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_NE((*a)->number(), (*b)->number());

  // Connects to the second server because its size differs from the first: reaching the wrong one
  // would give 640 x 480.
  Display* d = XOpenDisplay((*b)->display().c_str());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(DisplayWidth(d, 0), 320);
  EXPECT_EQ(DisplayHeight(d, 0), 200);
  EXPECT_EQ(DefaultDepth(d, 0), 24);
  XCloseDisplay(d);
}

TEST(Xvfb, RunFeedsInputAndCollectsOutputAgainstItsDisplay) {
  auto x = Xvfb::start(640, 480);
  ASSERT_TRUE(x) << x.error().message();
  // With display ":7" the shell prints ":7|", cat appends the input, giving ":7|eingabe", and the
  // status is 3.
  auto env = (*x)->run({"sh", "-c", "printf '%s|' \"$DISPLAY\"; cat; exit 3"}, "eingabe");
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(env->status, 3);
  EXPECT_EQ(env->output, (*x)->display() + "|eingabe");

  // xclip -i stays behind to serve the selection; run must not wait for it.
  auto set = (*x)->run({"xclip", "-i", "-selection", "clipboard"}, "hallo");
  ASSERT_TRUE(set) << set.error().message();
  auto get = (*x)->run({"xclip", "-o", "-selection", "clipboard"});
  ASSERT_TRUE(get) << get.error().message();
  EXPECT_EQ(get->output, "hallo");

  auto missing = (*x)->run({"kein-solches-programm-xyz"});
  EXPECT_FALSE(missing);
}

TEST(Xvfb, StoppingTheServerFreesItsDisplay) {
  std::string name;
  {
    auto x = Xvfb::start(64, 64);
    ASSERT_TRUE(x) << x.error().message();
    // Copied because the string belongs to the Xvfb object, which is destroyed at the closing
    // brace.
    name = (*x)->display();
  }
  XSetErrorHandler(nullptr);
  Display* d = XOpenDisplay(name.c_str());
  EXPECT_EQ(d, nullptr);
  if (d) XCloseDisplay(d);
}

}  // namespace
}  // namespace agenttest
