/*
 * Draws random bytes from OpenSSL and turns them into base64url tokens or decimal strings, and
 * hashes strings with SHA-256 for comparison or storage. Both random functions share one byte
 * source that ends the process on failure, so callers have no error to handle. No state is kept
 * between calls.
 */
#include "secret.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/base64.h"

namespace devservice {
namespace {

std::vector<unsigned char> randomBytes(size_t n) {
  std::vector<unsigned char> out(n);
  // Without entropy nothing here is safe to hand out; there is no sensible fallback.
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) std::abort();
  return out;
}

std::array<unsigned char, SHA256_DIGEST_LENGTH> digest(std::string_view s) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> d{};
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
  return d;
}

}  // namespace

std::string randomToken(size_t bytes) {
  auto b = randomBytes(bytes);
  return base::base64UrlEncodeUnpadded(
      std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

std::string randomDigits(size_t digits) {
  std::string out;
  while (out.size() < digits) {
    // Rejection sampling keeps every digit uniform (256 is not a multiple of 10).
    for (unsigned char c : randomBytes(digits)) {
      // Bytes 0 to 249 yield each digit 25 times; 250 to 255 would favour 0 to 5. So 137 gives '7'
      // and 253 is skipped, and the outer loop draws again when a batch runs short.
      if (c >= 250) continue;
      char d = static_cast<char>('0' + c % 10);
      if (out.empty() && d == '0') continue;
      out += d;
      if (out.size() == digits) break;
    }
  }
  return out;
}

bool sameSecret(std::string_view a, std::string_view b) {
  auto da = digest(a);
  auto db = digest(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

std::string sha256Hex(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest(data)) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace devservice
