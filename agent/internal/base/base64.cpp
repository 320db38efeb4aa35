/*
 * Converts between bytes and base64 text. Both encoders share one routine that differs only in
 * alphabet and padding; the decoder takes the standard alphabet alone and accepts just the
 * spelling the padded encoder produces.
 */
#include "base64.h"

#include <array>
#include <cstdint>

namespace base {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    // The missing low byte counts as zero: "fo" gives 0x666F00, whose top three 6-bit values 25,
    // 38 and 60 spell "Zm8".
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

constexpr std::array<int8_t, 256> decodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& x : t) x = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kStd[i])] = static_cast<int8_t>(i);
  return t;
}

}  // namespace

std::string base64Encode(std::string_view data) {
  return encode(data, kStd, true);
}
std::string base64UrlEncodeUnpadded(std::string_view data) {
  return encode(data, kUrl, false);
}

Result<std::string> base64Decode(std::string_view text) {
  static constexpr auto kTable = decodeTable();
  if (text.size() % 4 != 0) return Error("illegal base64 data: length");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pads = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(text[i + k]);
      // Padding can only be the third or fourth character of the last group. Elsewhere '=' has no
      // table entry and fails below, as does a character following a pad.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pads;
        continue;
      }
      if (pads > 0 || kTable[c] < 0)
        return Error("illegal base64 data at input byte " + std::to_string(i + k));
      v[k] = kTable[c];
    }
    uint32_t n = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    // Unused bits must be zero, so each byte string has one spelling: "Zg==" gives 0x660000 and
    // passes, "Zh==" gives 0x661000 and fails.
    if (pads == 2 && (n & 0xFFFF) != 0) return Error("illegal base64 data: trailing bits");
    if (pads == 1 && (n & 0xFF) != 0) return Error("illegal base64 data: trailing bits");
    out += static_cast<char>(n >> 16 & 0xFF);
    if (pads < 2) out += static_cast<char>(n >> 8 & 0xFF);
    if (pads < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

}  // namespace base
