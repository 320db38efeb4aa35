/*
 * Pins the hand-off format from both sides: the exact JSON that encoding yields, a table of texts
 * that decoding accepts or refuses, and a round trip through both.
 */
#include "velkor/host/handoff.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace velkor {
namespace {

// Wraps handwritten JSON, so that the table can hold input encodeHandoff would not produce.
std::string b64(std::string_view s) {
  return base::base64Encode(s);
}

TEST(Handoff, EncodesCompactJsonInFieldOrderWithEscapes) {
  // The agent text must not show up in the output. The angle brackets, ampersand and quote are
  // there because the JSON writer has to escape them.
  remote::HostConfig c{"https://svc.example:8443", "s<1>&", "t\"k", "ignored-agent", false, false};
  auto decoded = base::base64Decode(encodeHandoff(c));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(
      *decoded,
      R"({"server":"https://svc.example:8443","sessionId":"s\u003c1\u003e\u0026","token":"t\"k"})");
  // Both flags were missing above because false is left out; once true they follow the token,
  // virtualDisplay first, whatever order they are set in here.
  c.notice = true;
  c.virtualDisplay = true;
  EXPECT_EQ(
      *base::base64Decode(encodeHandoff(c)),
      R"({"server":"https://svc.example:8443","sessionId":"s\u003c1\u003e\u0026","token":"t\"k","virtualDisplay":true,"notice":true})");
}

TEST(Handoff, DecodeCases) {
  struct Case {
    std::string value;
    bool ok;
    const char* why;
  } cases[] = {
      {b64(R"({"server":"https://a","sessionId":"S","token":"T"})"), true, "plain"},
      {b64(R"({"SERVER":"https://a","SessionID":"S","Token":"T","extra":[1]})"), true,
       "letter case and unknown keys"},
      {b64(R"({"server":"https://a","sessionId":"S","token":"T","userAgent":"evil"})"), true,
       "a user agent in the hand-off is ignored"},
      {b64(R"({"server":"https://a","token":"T"})"), false, "no sessionId"},
      {b64(R"({"server":"https://a","sessionId":"","token":"T"})"), false, "empty sessionId"},
      {b64(R"({"server":"https://a","sessionId":5})"), false, "sessionId not text"},
      {b64(R"({"sessionId":"S","notice":"yes"})"), false, "notice not boolean"},
      {b64(R"(["S"])"), false, "not an object"},
      {b64("not json"), false, "not JSON"},
      {"", false, "unset variable"},
      {"eyJzZXNzaW9uSWQiOiJTIn0", false, "padding missing"},
      {"eyJzZXNzaW9uSWQiOiJTIn0=", true, "same with padding"},
      {"eyJzZXNzaW9uSWQiOiJTIn0=\n", false, "line feed"},
  };
  for (const auto& c : cases) {
    auto r = decodeHandoff(c.value);
    EXPECT_EQ(r.has_value(), c.ok) << c.why;
    // The accepted rows share the session ID S, so one check fits them all. The agent must be
    // empty even for the row that supplies one.
    if (r) {
      EXPECT_EQ(r->sessionId, "S") << c.why;
      EXPECT_TRUE(r->userAgent.empty()) << c.why;
    }
  }
}

TEST(Handoff, RoundTrip) {
  // The token uses characters that also occur in base64 and must come back as plain data. Both
  // flags are true because only true values are written into the text.
  remote::HostConfig c{"https://x", "abc", "tok/+=", "", true, true};
  auto r = decodeHandoff(encodeHandoff(c));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->server, c.server);
  EXPECT_EQ(r->token, c.token);
  EXPECT_TRUE(r->notice);
  EXPECT_TRUE(r->virtualDisplay);
}

}  // namespace
}  // namespace velkor
