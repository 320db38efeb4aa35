// UTF-8 as the agent handles it: one decoder, one encoder, and the conversions built on them.
// Every routine takes any bytes: a byte that does not start a well-formed sequence (stray
// continuation bytes, overlong forms, surrogates, code points above U+10FFFF, a sequence cut
// short) stands for U+FFFD on its own, and decoding goes on at the next byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// The code point that starts at byte `i` of `s` (i < s.size()), advancing `i` past it; for a
// byte that starts no well-formed sequence, kReplacement, advancing `i` by one.
char32_t next(std::string_view s, size_t& i);

// The last position at or before `at` where next() could start reading `s`, so a cut there falls
// between characters (a byte that starts no well-formed sequence is a character of its own);
// s.size() when `at` is beyond it.
size_t cutBefore(std::string_view s, size_t at);

// Appends the encoding of `cp`; a surrogate or a value above U+10FFFF appends kReplacement.
void append(std::string& out, char32_t cp);

// `s` with every byte that starts no well-formed sequence replaced by U+FFFD.
std::string valid(std::string_view s);

// Latin-1 (ISO 8859-1) text, as older X clients offer it on the clipboard, as UTF-8.
std::string fromLatin1(std::string_view latin1);

// The simple Unicode lower-case mapping of one code point, the same in every locale (Unicode's
// own data, not the C library's); code points without one map to themselves.
char32_t lower(char32_t cp);

// `s` with each well-formed code point lower-cased by lower(); other bytes stay as they are.
std::string lower(std::string_view s);

}  // namespace base::utf8
