#include "base/error.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace base {
namespace {

TEST(Error, WrapKeepsErrnoAndMessage) {
  Error inner = Error::sys(ENOENT, "open x");
  EXPECT_EQ(inner.message(), "open x: No such file or directory");
  Error outer = Error::wrap(format("CoreGraphics: %w", inner), inner);
  EXPECT_EQ(outer.message(), "CoreGraphics: open x: No such file or directory");
  EXPECT_EQ(outer.sysErrno(), ENOENT);
  ASSERT_NE(outer.unwrap(), nullptr);
  EXPECT_EQ(outer.unwrap()->message(), inner.message());
  EXPECT_EQ(Error("plain").sysErrno(), 0);
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 5;
  Result<int> bad = Error("nope");
  EXPECT_TRUE(ok);
  EXPECT_EQ(*ok, 5);
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "nope");
  Status s;
  EXPECT_TRUE(s);
  Status f = Error("x");
  EXPECT_FALSE(f);
}

TEST(Format, Placeholders) {
  EXPECT_EQ(format("a %s b %d c %v", "x", 42, Error("e")), "a x b 42 c e");
  EXPECT_EQ(format("Systemfunktionen fehlen: %v", std::vector<std::string>{"A", "B"}),
            "Systemfunktionen fehlen: [A B]");
  EXPECT_EQ(format("100%% %d", -3), "100% -3");
  EXPECT_EQ(format("%s and %s", "one"), "one and %s");
  EXPECT_EQ(format("%dx%d", 1920u, int64_t{1080}), "1920x1080");
}

}  // namespace
}  // namespace base
