/*
 * Tests that an error keeps its errno through a layer of wrapping, that a result holds either a
 * value or an error, and that placeholders are filled in order. Expected texts are compared
 * literally, including the system's own descriptions for known errno values.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace base {
namespace {

TEST(Error, WrapKeepsErrnoAndMessage) {
  Error inner = Error::sys(ENOENT, "open x");
  EXPECT_EQ(inner.message(), "open x: No such file or directory");
  // format only copies the inner message into the new text. Passing inner to wrap as well is what
  // lets sysErrno and unwrap reach it.
  Error outer = Error::wrap(format("CoreGraphics: %w", inner), inner);
  EXPECT_EQ(outer.message(), "CoreGraphics: open x: No such file or directory");
  EXPECT_EQ(outer.sysErrno(), ENOENT);
  ASSERT_NE(outer.unwrap(), nullptr);
  EXPECT_EQ(outer.unwrap()->message(), inner.message());
  EXPECT_EQ(Error("plain").sysErrno(), 0);
}

TEST(Error, SysTextForKnownAndUnknownNumbers) {
  EXPECT_EQ(Error::sys(EACCES).message(), "Permission denied");
  EXPECT_EQ(Error::sys(EACCES).sysErrno(), EACCES);
  // A number the system has no text for still gives a readable one that names it.
  Error odd = Error::sys(98765, "ioctl");
  EXPECT_EQ(odd.message().rfind("ioctl: Unknown error", 0), 0u) << odd.message();
  EXPECT_NE(odd.message().find("98765"), std::string::npos) << odd.message();
  EXPECT_EQ(odd.sysErrno(), 98765);
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 5;
  Result<int> bad = Error("nope");
  EXPECT_TRUE(ok);
  EXPECT_EQ(*ok, 5);
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "nope");
  // A default-constructed Status holds no error and so counts as success.
  Status s;
  EXPECT_TRUE(s);
  Status f = Error("x");
  EXPECT_FALSE(f);
}

TEST(Format, Placeholders) {
  // Qualified: with std arguments, argument-dependent lookup would also find std::format.
  EXPECT_EQ(base::format("a %s b %d c %v", "x", 42, Error("e")), "a x b 42 c e");
  EXPECT_EQ(base::format("Systemfunktionen fehlen: %v", std::vector<std::string>{"A", "B"}),
            "Systemfunktionen fehlen: [A B]");
  EXPECT_EQ(base::format("100%% %d", -3), "100% -3");
  // The second %s finds no argument left and stays in the text.
  EXPECT_EQ(base::format("%s and %s", "one"), "one and %s");
  EXPECT_EQ(base::format("%dx%d", 1920u, int64_t{1080}), "1920x1080");
}

}  // namespace
}  // namespace base
