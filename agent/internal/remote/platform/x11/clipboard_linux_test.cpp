#include <cstring>
#include <future>

#include "testing/base/fake_clock.h"
#include "testing/remote/platform/x11/x11_fixture.h"

namespace remote::x11 {
namespace {

class ClipboardTest : public X11Test {
 protected:
  // Puts `text` on the clipboard with xclip and returns once xclip owns the selection (xclip -i
  // returns before its background child has taken it).
  void xclipIn(const std::string& text, const char* target = "UTF8_STRING") {
    int eventBase = 0, errorBase = 0;
    ASSERT_TRUE(XFixesQueryExtension(dpy_, &eventBase, &errorBase));
    Atom clipboard = XInternAtom(dpy_, "CLIPBOARD", False);
    XFixesSelectSelectionInput(dpy_, root(), clipboard, XFixesSetSelectionOwnerNotifyMask);
    XSync(dpy_, False);
    while (XPending(dpy_)) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
    }
    auto r = xvfb_->run({"xclip", "-i", "-selection", "clipboard", "-t", target}, text);
    ASSERT_TRUE(r && r->status == 0);
    XEvent ev;
    ASSERT_TRUE(nextEvent(
        ev, [&](const XEvent& e) { return e.type == eventBase + XFixesSelectionNotify; },
        std::chrono::seconds(10)));
  }

  base::FakeClock clock_;  // outlives the platform, which the fixture ends in TearDown
};

std::string bigText(size_t size) {
  std::string s;
  s.reserve(size);
  for (size_t i = 0; s.size() < size; ++i)
    s += "Zeile " + std::to_string(i) + " \xc3\xa4\xc3\xb6\n";
  s.resize(size);
  return s;
}

std::string xclipOut(agenttest::Xvfb& x, const char* target = "UTF8_STRING") {
  auto r = x.run({"xclip", "-o", "-selection", "clipboard", "-t", target});
  EXPECT_TRUE(r && r->status == 0);
  return r ? r->output : std::string();
}

TEST_F(ClipboardTest, TextSetByTheAgentIsPastedElsewhereAndCountedOnce) {
  for (const std::string& text :
       {std::string("Grüße aus der Fernwartung\n"), bigText(1 << 20), std::string()}) {
    uint32_t before = platform().clipboardSeq();
    ASSERT_NE(before, 0u);
    ASSERT_TRUE(platform().setClipboardText(text));
    uint32_t after = platform().clipboardSeq();
    EXPECT_GT(after, before);
    EXPECT_EQ(xclipOut(*xvfb_), text);  // 1 MiB goes in INCR steps
    EXPECT_EQ(platform().clipboardSeq(), after);
    auto back = platform().getClipboardText();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, text);
  }
}

TEST_F(ClipboardTest, AZeroByteEndsTheText) {
  ASSERT_TRUE(platform().setClipboardText(std::string("vorher\0nachher", 14)));
  EXPECT_EQ(xclipOut(*xvfb_), "vorher");
}

TEST_F(ClipboardTest, TextSetElsewhereRaisesTheCounterAndIsRead) {
  struct Case {
    std::string in;
    const char* target;
    std::string want;
  } cases[] = {
      {"von xclip \xe2\x82\xac", "UTF8_STRING", "von xclip \xe2\x82\xac"},
      {bigText(1 << 20), "UTF8_STRING", bigText(1 << 20)},
      // Latin-1 from a program that offers STRING only.
      {"Stra\xdf"
       "e",
       "STRING",
       "Stra\xc3\x9f"
       "e"},
      // Cut at the limit.
      {bigText(5 << 20), "UTF8_STRING", bigText(5 << 20).substr(0, X11Clipboard::kMaxText)},
  };
  ASSERT_TRUE(platform().setClipboardText("vom Agenten"));
  for (const Case& c : cases) {
    uint32_t before = platform().clipboardSeq();
    xclipIn(c.in, c.target);
    EXPECT_GT(platform().clipboardSeq(), before) << c.target;
    auto text = platform().getClipboardText();
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(text->size(), c.want.size());
    EXPECT_TRUE(*text == c.want) << c.target;
  }
}

TEST_F(ClipboardTest, AnOwnerTricklingItsTextIsCutOffAfterFiveSeconds) {
  // The test is the owner: it answers in INCR steps, each well within the step limit of 3 s,
  // 2 s apart on the fake clock.
  platform(clock_);
  Window owner = window(root(), 0, 0, 1, 1, 0);
  Atom clipboard = XInternAtom(dpy_, "CLIPBOARD", False);
  Atom incr = XInternAtom(dpy_, "INCR", False);
  Atom utf8 = XInternAtom(dpy_, "UTF8_STRING", False);
  XSetSelectionOwner(dpy_, clipboard, owner, CurrentTime);
  ASSERT_EQ(XGetSelectionOwner(dpy_, clipboard), owner);

  auto fetched = std::async(std::launch::async, [&] { return platform().getClipboardText(); });
  XEvent ev;
  ASSERT_TRUE(nextEvent(ev, [](const XEvent& e) { return e.type == SelectionRequest; }));
  const XSelectionRequestEvent req = ev.xselectionrequest;
  XSelectInput(dpy_, req.requestor, PropertyChangeMask);
  long size = 12;
  XChangeProperty(dpy_, req.requestor, req.property, incr, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&size), 1);
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.requestor = req.requestor;
  reply.selection = req.selection;
  reply.target = req.target;
  reply.property = req.property;
  reply.time = req.time;
  XSendEvent(dpy_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(dpy_);
  auto taken = [&](const XEvent& e) {
    return e.type == PropertyNotify && e.xproperty.window == req.requestor &&
           e.xproperty.atom == req.property && e.xproperty.state == PropertyDelete;
  };
  // Each piece is taken while the fetch is younger than 5 s (at 0, 2 and 4 s); the third piece
  // comes at 6 s, past the limit, and whether it is still taken before the limit is noticed is
  // up to the clipboard thread: the fetch fails either way.
  for (const char* piece : {"abcd", "efgh", "ijkl"}) {
    ASSERT_TRUE(nextEvent(ev, taken)) << "the agent stopped taking pieces";
    clock_.advance(std::chrono::seconds(2));
    XChangeProperty(dpy_, req.requestor, req.property, utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(piece), static_cast<int>(strlen(piece)));
    XFlush(dpy_);
  }
  // A fetch without the limit would wait for more: end the transfer, so the test fails rather
  // than hangs.
  if (fetched.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    XChangeProperty(dpy_, req.requestor, req.property, utf8, 8, PropModeReplace, nullptr, 0);
    XFlush(dpy_);
  }
  auto text = fetched.get();
  ASSERT_FALSE(text) << *text;
  EXPECT_EQ(text.error().message(), "Zwischenablage antwortet nicht");
}

TEST_F(ClipboardTest, NoTextIsAnError) {
  EXPECT_FALSE(platform().getClipboardText());  // nobody owns it
  xclipIn("\x89PNG....", "image/png");
  auto text = platform().getClipboardText();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "kein Text in der Zwischenablage");
}

}  // namespace
}  // namespace remote::x11
