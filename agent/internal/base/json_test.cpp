#include "base/json.h"

#include <gtest/gtest.h>

namespace base::json {
namespace {

TEST(JsonOut, ObjectsSortKeysAndEscape) {
  Object o;
  o["type"] = "hello";
  o["b"] = "<a&b>";
  o["A"] = 1;
  o["s"] = "line\u2028sep\u2029";
  EXPECT_EQ(compact(o),
            R"({"A":1,"b":"\u003ca\u0026b\u003e","s":"line\u2028sep\u2029","type":"hello"})");
}

TEST(JsonOut, RecordsKeepDeclarationOrder) {
  Record r;
  r["server"] = "https://x";
  r["sessionId"] = "s";
  r["token"] = "t";
  EXPECT_EQ(compact(r), R"({"server":"https://x","sessionId":"s","token":"t"})");
}

TEST(JsonOut, InvalidUtf8BecomesReplacementCharacter) {
  Object o;
  o["n"] = std::string("a\xff") + "b";
  EXPECT_EQ(compact(o), "{\"n\":\"a\xEF\xBF\xBD" "b\"}");
}

TEST(JsonIn, CaseInsensitiveMembersLastWins) {
  auto v = parseObject(R"({"Type":"a","TECHNICIAN":"Max","type":"session","x":1})");
  ASSERT_TRUE(v);
  std::string type, tech;
  EXPECT_TRUE(readString(*v, "type", type));
  EXPECT_TRUE(readString(*v, "technician", tech));
  EXPECT_EQ(type, "session");
  EXPECT_EQ(tech, "Max");
  std::string missing = "keep";
  EXPECT_TRUE(readString(*v, "absent", missing));
  EXPECT_EQ(missing, "keep");
}

TEST(JsonIn, TypeRules) {
  struct Case {
    const char* json;
    bool u32ok;
    uint32_t u32;
    bool i64ok;
  } cases[] = {
      {R"({"n":7})", true, 7, true},
      {R"({"n":-1})", false, 0, true},
      {R"({"n":1.5})", false, 0, false},
      {R"({"n":1.0})", false, 0, false},
      {R"({"n":4294967295})", true, 4294967295u, true},
      {R"({"n":4294967296})", false, 0, true},
      {R"({"n":"7"})", false, 0, false},
      {R"({"n":null})", true, 0, true},
      {R"({"n":18446744073709551615})", false, 0, false},
  };
  for (const auto& c : cases) {
    auto v = parseObject(c.json);
    ASSERT_TRUE(v) << c.json;
    uint32_t u = 0;
    int64_t i = 0;
    EXPECT_EQ(readUint32(*v, "N", u), c.u32ok) << c.json;
    if (c.u32ok) {
      EXPECT_EQ(u, c.u32) << c.json;
    }
    EXPECT_EQ(readInt64(*v, "n", i), c.i64ok) << c.json;
  }
  std::string s;
  bool b = false;
  auto v = parseObject(R"({"s":5,"b":"true"})");
  EXPECT_FALSE(readString(*v, "s", s));
  EXPECT_FALSE(readBool(*v, "b", b));
}

TEST(JsonIn, MalformedGivesErrorValue) {
  for (const char* bad : {"", "{", "[1,", "nul", "{\"a\":}", "\xff"}) {
    EXPECT_FALSE(parse(bad)) << bad;
  }
  EXPECT_FALSE(parseObject("[1,2]"));
  EXPECT_FALSE(parseObject("\"x\""));
  EXPECT_TRUE(parseObject("{}"));
}

}  // namespace
}  // namespace base::json
