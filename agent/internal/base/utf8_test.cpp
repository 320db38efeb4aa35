#include "base/utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "base/utf8_lower_table.h"

namespace base::utf8 {
namespace {

std::u32string decodeAll(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) out += next(s, i);
  return out;
}

// Each case: the bytes, the code points they decode to, and valid()'s output. Decoding and
// replacing must agree: one U+FFFD per byte that starts no well-formed sequence.
TEST(Utf8, DecodeAndReplaceTable) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* what;
    std::string in;
    std::u32string cps;
    std::string valid;
  } cases[] = {
      {"empty", "", U"", ""},
      {"ascii", "a~\x7F", U"a~\x7F", "a~\x7F"},
      {"2-byte", "\xC3\xA4\xDF\xBF", U"\u00E4\u07FF", "\xC3\xA4\xDF\xBF"},
      {"3-byte", "\xE0\xA0\x80\xE2\x82\xAC\xEF\xBF\xBF", U"\u0800\u20AC\uFFFF",
       "\xE0\xA0\x80\xE2\x82\xAC\xEF\xBF\xBF"},
      {"4-byte", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", U"\U00010000\U0010FFFF",
       "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {"U+FFFD itself", fffd, U"\uFFFD", fffd},
      {"overlong 2-byte", "\xC0\x80", U"\uFFFD\uFFFD", fffd + fffd},
      {"overlong 3-byte", "\xE0\x9F\xBF", U"\uFFFD\uFFFD\uFFFD", fffd + fffd + fffd},
      {"overlong 4-byte", "\xF0\x8F\xBF\xBF", U"\uFFFD\uFFFD\uFFFD\uFFFD",
       fffd + fffd + fffd + fffd},
      {"surrogate", "\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD", fffd + fffd + fffd},
      {"last before surrogates", "\xED\x9F\xBF", U"\uD7FF", "\xED\x9F\xBF"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD",
       fffd + fffd + fffd + fffd},
      {"F5 lead", "\xF5\x80", U"\uFFFD\uFFFD", fffd + fffd},
      {"truncated 2 of 3", "\xE2\x82", U"\uFFFD\uFFFD", fffd + fffd},
      {"truncated then ascii", "\xF0\x9F\x98z", U"\uFFFD\uFFFD\uFFFDz", fffd + fffd + fffd + "z"},
      {"stray continuation",
       "a\x80"
       "b",
       U"a\uFFFDb", "a" + fffd + "b"},
      {"bad byte between", "a\xC3\xA4\xFF\xC3", U"a\u00E4\uFFFD\uFFFD", "a\xC3\xA4" + fffd + fffd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeAll(c.in), c.cps) << c.what;
    EXPECT_EQ(valid(c.in), c.valid) << c.what;
  }
}

TEST(Utf8, AppendRoundTripsAndReplacesWhatIsNoCharacter) {
  for (char32_t cp : {U'\0', U'\x7F', U'\x80', U'\u07FF', U'\u0800', U'\uD7FF', U'\uE000',
                      U'\uFFFF', U'\U00010000', U'\U0010FFFF'}) {
    std::string s;
    append(s, cp);
    size_t i = 0;
    EXPECT_EQ(next(s, i), cp) << static_cast<uint32_t>(cp);
    EXPECT_EQ(i, s.size());
  }
  for (char32_t cp :
       {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
    std::string s;
    append(s, cp);
    EXPECT_EQ(s, "\xEF\xBF\xBD") << static_cast<uint32_t>(cp);
  }
}

// Every cut must land where next() would start a character: the cuts are checked against the
// positions a walk from the start reaches, for texts with each sequence length, cut-off and stray
// bytes.
TEST(Utf8, CutsFallWhereNextStartsACharacter) {
  for (std::string_view text :
       {"", "abc", "a\xC3\xA4z", "\xE2\x82\xAC\xF0\x9F\x98\x80!",
        "\x80\x80"
        "a",
        "a\xF0\x9F\x98", "\xE2\x82x", "\xED\xA0\x80", "\xC3\xA4\x80\x80\x80\x80"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(text)));
    std::vector<size_t> starts{0};
    for (size_t i = 0; i < text.size();) {
      next(text, i);
      starts.push_back(i);
    }
    for (size_t at = 0; at <= text.size() + 1; ++at) {
      const size_t want = *std::prev(std::upper_bound(starts.begin(), starts.end(), at));
      EXPECT_EQ(cutBefore(text, at), want) << "at " << at;
    }
  }
}

TEST(Utf8, FromLatin1) {
  EXPECT_EQ(fromLatin1(""), "");
  EXPECT_EQ(fromLatin1("Gr\xFC\xDF "
                       "a\x7F\x80\xA0\xFF"),
            "Gr\xC3\xBC\xC3\x9F a\x7F\xC2\x80\xC2\xA0\xC3\xBF");
}

TEST(Utf8Lower, CodePoints) {
  const std::pair<char32_t, char32_t> cases[] = {
      {U'A', U'a'},
      {U'Z', U'z'},
      {U'a', U'a'},
      {U'@', U'@'},
      {U'[', U'['},
      {U'\u00C4', U'\u00E4'},  // Ä
      {U'\u00D6', U'\u00F6'},
      {U'\u00DC', U'\u00FC'},
      {U'\u00C9', U'\u00E9'},  // Ö Ü É
      {U'\u00D7', U'\u00D7'},  // × has none
      {U'\u00DF', U'\u00DF'},  // ß is lower
      {U'\u1E9E', U'\u00DF'},  // capital ẞ
      {U'\u0100', U'\u0101'},
      {U'\u0101', U'\u0101'},
      {U'\u012E', U'\u012F'},  // every other
      {U'\u0130', U'i'},       // İ, simple map
      {U'\u0178', U'\u00FF'},  // Ÿ
      {U'\u0391', U'\u03B1'},
      {U'\u03A3', U'\u03C3'},
      {U'\u03A9', U'\u03C9'},  // Α Σ Ω
      {U'\u03A2', U'\u03A2'},  // unassigned
      {U'\u0401', U'\u0451'},
      {U'\u0411', U'\u0431'},
      {U'\u042F', U'\u044F'},          // Ё Б Я
      {U'\u212A', U'k'},               // Kelvin sign
      {U'\u2160', U'\u2170'},          // Roman numeral
      {U'\U00010400', U'\U00010428'},  // Deseret
      {U'\uFFFD', U'\uFFFD'},
      {U'\U0010FFFF', U'\U0010FFFF'},
  };
  for (auto [in, want] : cases) EXPECT_EQ(lower(in), want) << std::hex << uint32_t(in);
}

// The lookup relies on the generated runs being sorted with disjoint spans.
TEST(Utf8Lower, TableRunsAreSortedAndDisjoint) {
  uint32_t end = 0;
  for (const LowerRun& r : kLowerRuns) {
    EXPECT_GE(r.first, end) << std::hex << r.first;
    ASSERT_GT(r.count, 0);
    ASSERT_GT(r.stride, 0);
    end = r.first + (r.count - 1) * r.stride + 1;
  }
}

TEST(Utf8Lower, Strings) {
  EXPECT_EQ(lower(""), "");
  EXPECT_EQ(lower("\xC3\x84RGER \xC3\x9C"
                  "ber Stra\xC3\x9F"
                  "e"),
            "\xC3\xA4rger \xC3\xBC"
            "ber stra\xC3\x9F"
            "e");
  EXPECT_EQ(lower("\xCE\xA9\xCE\xB4\xCE\x97"), "\xCF\x89\xCE\xB4\xCE\xB7");  // ΩδΗ
  EXPECT_EQ(lower("\xD0\x91\xD0\xBE\xD0\xA0"), "\xD0\xB1\xD0\xBE\xD1\x80");  // БоР
  // A three-byte capital whose lower case is one byte; bytes that are no UTF-8 kept as they are.
  EXPECT_EQ(lower("\xE2\x84\xAA"), "k");
  EXPECT_EQ(lower("A\xFF\xC3"), "a\xFF\xC3");
  EXPECT_EQ(lower("\xC0\x81Z"), "\xC0\x81z");
}

}  // namespace
}  // namespace base::utf8
