/*
 * Runs the clipboard functions against FakeMac's pasteboard, setting its text or failure switches
 * directly and reading back what the functions left there. After each fixture test TearDown
 * compares the autorelease pools created and drained, so an early return that skips the drain
 * fails whichever test took it.
 */
#include "remote/platform/darwin/clipboard_darwin.h"

#include <gtest/gtest.h>

#include "testing/remote/platform/darwin/fake_mac.h"

namespace remote::darwin {
namespace {

class ClipboardTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Every operation ran in exactly one pool of its own, drained before it returned.
    EXPECT_EQ(mac_.poolsCreated, mac_.poolsDrained);
  }
  FakeMac mac_;
  std::unique_ptr<Binding> binding_ = mac_.binding();
};

TEST_F(ClipboardTest, TextRoundTripsAndBumpsTheChangeCount) {
  const long before = clipboardSeq(*binding_);
  ASSERT_TRUE(setClipboardText(*binding_, "Grüße\nzweite Zeile"));
  EXPECT_GT(clipboardSeq(*binding_), before);
  EXPECT_EQ(getClipboardText(*binding_), "Grüße\nzweite Zeile");
  // One pool for each call above: two clipboardSeq, one set and one get.
  EXPECT_EQ(mac_.poolsCreated, 4);
}

TEST_F(ClipboardTest, SetCutsAtAZeroByteAndAcceptsEmptyText) {
  // The length is given because a string_view made from the bare literal would already end at the
  // zero byte.
  ASSERT_TRUE(setClipboardText(*binding_, std::string_view("ab\0cd", 5)));
  EXPECT_EQ(mac_.pasteboardText, "ab");
  ASSERT_TRUE(setClipboardText(*binding_, ""));
  // Empty text is still plain text, so the read gives an empty string and not nullopt.
  EXPECT_EQ(getClipboardText(*binding_), "");
}

TEST_F(ClipboardTest, MalformedUtf8IsReplacedBeforeItBecomesAString) {
  // Each bad byte becomes its own U+FFFD, so the three-byte surrogate gives three. Some literals
  // are split because a hex escape would otherwise take the following "b" or "e" as another digit.
  const struct {
    const char* name;
    std::string text, want;
  } cases[] = {
      {"stray continuation byte",
       "a\x80"
       "b",
       "a\uFFFDb"},
      {"sequence cut short at the end", "Gr\xC3", "Gr\uFFFD"},
      {"overlong slash", "\xC0\xAF", "\uFFFD\uFFFD"},
      {"surrogate", "x\xED\xA0\x80", "x\uFFFD\uFFFD\uFFFD"},
      {"Latin-1 umlaut",
       "Gr\xFC\xDF"
       "e",
       "Gr\uFFFD\uFFFDe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(setClipboardText(*binding_, c.text));
    EXPECT_EQ(mac_.pasteboardText, c.want);
  }
  // The repair has to come before the NSString is made: malformed bytes would give nil, and
  // setting nil raises.
  EXPECT_EQ(mac_.nilStringsSet, 0);
}

TEST_F(ClipboardTest, LongTextIsCutAtFourMebibytes) {
  mac_.pasteboardText = std::string(5 * 1024 * 1024, 'x');
  auto text = getClipboardText(*binding_);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 4194304u);
}

TEST_F(ClipboardTest, NoPlainTextIsFailureAndNoBytesIsEmpty) {
  mac_.pasteboardText.reset();  // only an image or files
  EXPECT_EQ(getClipboardText(*binding_), std::nullopt);
  mac_.pasteboardText = "x";
  mac_.pasteboardHasUtf8Pointer = false;
  EXPECT_EQ(getClipboardText(*binding_), "");
}

TEST_F(ClipboardTest, RefusedWriteLeavesThePasteboardEmpty) {
  mac_.pasteboardText = "alt";
  mac_.setStringFails = true;
  EXPECT_FALSE(setClipboardText(*binding_, "neu"));
  // The old text is gone too, because clearContents runs before the write that is refused.
  EXPECT_EQ(mac_.pasteboardText, std::nullopt);
}

TEST_F(ClipboardTest, WithoutTheSystemServicesNothingIsSent) {
  mac_.pasteboardText = "x";
  auto failed = mac_.binding(base::Error("AppKit: weg"));
  FakeMac::Options noObjc;
  noObjc.objc = false;
  auto noRuntime = mac_.binding(noObjc);
  // Two separate conditions: the first binding carries an error, the second lacks the Objective-C
  // run time.
  for (Binding* b : {failed.get(), noRuntime.get()}) {
    EXPECT_EQ(clipboardSeq(*b), 0);
    EXPECT_EQ(getClipboardText(*b), std::nullopt);
    EXPECT_FALSE(setClipboardText(*b, "y"));
  }
  // Not even a pool was requested, so the check comes before the first message.
  EXPECT_TRUE(mac_.messages.empty());
}

TEST(ClipboardTextLengthTest, StopsAtZeroOrTheLimit) {
  EXPECT_EQ(clipboardTextLength("abc"), 3u);
  EXPECT_EQ(clipboardTextLength(""), 0u);
  // Ten bytes past the limit, so the count must stop before it meets the terminating zero.
  std::string big(kClipboardLimit + 10, 'y');
  EXPECT_EQ(clipboardTextLength(big.c_str()), kClipboardLimit);
}

}  // namespace
}  // namespace remote::darwin
