// Secrets of the local service: random tokens, passwords compared in constant time.
// Safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace devservice {

// `bytes` bytes from the system's secure random source, as unpadded base64url (no ':' ever, so
// a token can stand after the session ID in "Remote ID:TOKEN").
std::string randomToken(size_t bytes);

// A random decimal number of exactly `digits` digits, without a leading zero.
std::string randomDigits(size_t digits);

// Whether `a` equals `b`, taking the same time whatever the position of the first difference and
// whatever the lengths: both sides are hashed first, then the digests compared with
// CRYPTO_memcmp.
bool sameSecret(std::string_view a, std::string_view b);

// SHA-256 as lower-case hex; device keys are kept on disk only in this form.
std::string sha256Hex(std::string_view data);

}  // namespace devservice
