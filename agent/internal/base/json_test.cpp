/*
 * Checks the output escaping and key order, the lenient name matching with strict types on input,
 * and the exact edge of each parse limit. The limit tests build their texts with two small
 * generators and use tiny limits, so that each row can be counted by hand. Rows come in pairs
 * where possible, one at the limit and one just beyond it.
 */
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
  // The "b" is a separate literal because a hex escape takes every hex digit that follows, and b
  // is one.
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
  // u32 is compared only where u32ok is true. The null row succeeds in both readers and expects
  // the initial 0 to remain.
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
    // The upper-case "N" also checks that the lookup ignores case.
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

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// For n = 2 this gives {"k0":0,"k1":0}: distinct names, and n + 1 values counting the object.
std::string members(size_t n) {
  std::string out = "{";
  for (size_t i = 0; i < n; ++i) out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  return out + "}";
}

TEST(JsonIn, LimitsRefuseBeforeBuildingAndAcceptUpToTheirEdge) {
  // Worked counts for maxValues 12: ten "1," plus a last 1 are 11 elements, and the array makes
  // 12. Two objects of four members in an array are 1 + 2 + 8 = 11; a third object with one member
  // brings it to 13. For maxBytes, 198 letters and two quotes are exactly 200 bytes.
  const Limits small{.maxBytes = 200, .maxDepth = 3, .maxMembers = 4, .maxValues = 12};
  struct Case {
    std::string json;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {members(4), nullptr},
      {members(5), "does not decode: too many members"},
      {"[[[]]]", nullptr},
      {"[[[[]]]]", "does not decode: too deep"},
      {R"({"a":{"b":[1]}})", nullptr},
      {R"({"a":{"b":[{}]}})", "does not decode: too deep"},
      {"[" + repeat("1,", 10) + "1]", nullptr},
      {"[" + repeat("1,", 11) + "1]", "does not decode: too many values"},
      // Members of different objects add up in the value count only.
      {"[" + members(4) + "," + members(4) + "]", nullptr},
      {"[" + members(4) + "," + members(4) + "," + members(1) + "]",
       "does not decode: too many values"},
      {"\"" + std::string(198, 'x') + "\"", nullptr},
      {"\"" + std::string(199, 'x') + "\"", "does not decode: too large"},
      // Malformed text within the limits keeps the plain error.
      {"[1,]", "does not decode"},
      {members(4) + "x", "does not decode"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.json, small);
    if (c.error == nullptr) {
      EXPECT_TRUE(v) << c.json << ": " << v.error().message();
    } else {
      ASSERT_FALSE(v) << c.json;
      EXPECT_EQ(v.error().message(), c.error) << c.json;
    }
  }
}

TEST(JsonIn, DefaultLimitsHoldThePeersMessagesAndRefuseFloods) {
  // 64 members are only 65 values, far below the value limit, so the member limit alone decides
  // this pair.
  EXPECT_TRUE(parseObject(members(64)));
  EXPECT_FALSE(parseObject(members(65)));
  EXPECT_FALSE(parse(repeat("[", 17) + repeat("]", 17)));
  EXPECT_TRUE(parse(repeat("[", 16) + repeat("]", 16)));
  // An 8 MiB text is refused on its length, before a byte of it is read.
  EXPECT_FALSE(parse("[" + repeat("0,", 4 * 1024 * 1024) + "0]"));
}

}  // namespace
}  // namespace base::json
