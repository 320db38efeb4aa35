/*
 * Checks base64 encoding against fixed strings, decoding by round trip, and the decoder's refusal
 * of malformed text.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Base64, EncodesWithPadding) {
  EXPECT_EQ(base64Encode(""), "");
  EXPECT_EQ(base64Encode("f"), "Zg==");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  EXPECT_EQ(base64Encode("foo"), "Zm9v");
  // These bytes yield the 6-bit values 62 and 63, where the two alphabets differ.
  EXPECT_EQ(base64Encode("\xfb\xff"), "+/8=");
}

TEST(Base64, UrlUnpadded) {
  EXPECT_EQ(base64UrlEncodeUnpadded("\xfb\xff"), "-_8");
  // Thirty bytes make 40 characters and the remaining two make 3.
  EXPECT_EQ(base64UrlEncodeUnpadded(std::string(32, '\0')).size(), 43u);
}

TEST(Base64, DecodeRoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Since 37 is one more than a multiple of 3, successive lengths cycle through zero, two and one
  // padding characters.
  for (size_t n = 0; n <= all.size(); n += 37) {
    auto d = base64Decode(base64Encode(all.substr(0, n)));
    ASSERT_TRUE(d) << n;
    EXPECT_EQ(*d, all.substr(0, n));
  }
}

TEST(Base64, DecodeIsStrict) {
  struct Case {
    const char* in;
    bool ok;
  } cases[] = {
      {"Zg==", true},  {"Zg", false},    {"Zg=", false},   {"Zm8", false}, {"Zm9v\n", false},
      {"Zm 9", false}, {"Zh==", false},  {"Zm9=", false},  {"=Zm9", false}, {"Zg==Zg==", false},
      {"Zm-_", false}, {"", true},       {"Z===", false},
  };
  for (const auto& c : cases) EXPECT_EQ(base64Decode(c.in).has_value(), c.ok) << c.in;
}

}  // namespace
}  // namespace base
