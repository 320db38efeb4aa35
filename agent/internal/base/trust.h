// Which certificate bundle the WebSocket client trusts besides OpenSSL's default verify paths.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ssl_ctx_st;

namespace base {

// The bundle file to load on top of the default verify paths: none (empty) when SSL_CERT_FILE
// (`certFileEnv`, nullptr when unset) names a file, since the default paths then load that file
// in place of OpenSSL's default bundle (how tests trust their own CA); else `systemBundle`, when
// there is one. An empty SSL_CERT_FILE counts as unset. The default certificate directory
// (SSL_CERT_DIR, else OpenSSL's own) is searched either way: on Debian-like systems it holds the
// system's roots, with Homebrew's OpenSSL on a Mac it is normally empty.
std::string extraTrustBundle(const char* certFileEnv, const char* systemBundle);

// Logs one line naming SSL_CERT_FILE (`certFileEnv`) when it is set but cannot be read or holds
// no PEM certificate, once per value and process. OpenSSL skips such a file without a word: only
// the default certificate directory is left (see above; on a Mac that usually means no root at
// all, as the system's bundle is left out too), and dials then fail on the service's certificate
// with no hint why.
void reportUnusableCertFile(const char* certFileEnv);

// --- The roots the Mac itself trusts: its trust settings ---

// The Security and CoreFoundation functions that read the trust settings, bound by name. Opaque
// system objects are `const void*`; Apple's Boolean comes back as uint8_t; OSStatus is int32_t
// (0 = success). Tests serve their own table.
struct TrustSettingsSlots {
  int32_t (*SecTrustSettingsCopyCertificates)(int32_t domain, const void** certificates) = nullptr;
  int32_t (*SecTrustSettingsCopyTrustSettings)(const void* certificate, int32_t domain,
                                               const void** settings) = nullptr;
  const void* (*SecCertificateCopyData)(const void* certificate) = nullptr;
  const void* (*SecPolicyCopyProperties)(const void* policy) = nullptr;
  long (*CFArrayGetCount)(const void* array) = nullptr;
  const void* (*CFArrayGetValueAtIndex)(const void* array, long index) = nullptr;
  const void* (*CFDictionaryGetValue)(const void* dictionary, const void* key) = nullptr;
  uint8_t (*CFNumberGetValue)(const void* number, long type, void* value) = nullptr;
  const uint8_t* (*CFDataGetBytePtr)(const void* data) = nullptr;
  long (*CFDataGetLength)(const void* data) = nullptr;
  const void* (*CFStringCreateWithCString)(const void* allocator, const char* text,
                                           uint32_t encoding) = nullptr;
  uint8_t (*CFEqual)(const void* a, const void* b) = nullptr;
  void (*CFRelease)(const void* object) = nullptr;
  // Addresses of the CFStringRef variables.
  const void* kSecPolicyOid = nullptr;
  const void* kSecPolicyAppleSSL = nullptr;

  bool complete() const;
};

// Opens the frameworks at the two paths and binds the table; an incomplete table (see
// complete()) when either does not open or lacks a symbol. Frameworks stay open.
TrustSettingsSlots bindTrustSettings(const std::string& security,
                                     const std::string& coreFoundation);

// The certificates (DER) the trust settings trust as TLS roots. The system, admin and user
// domains are read in that order, and a later domain's verdict on a certificate replaces an
// earlier one. A certificate is trusted when its settings are empty (trusted for everything) or
// when a setting that applies to TLS (no policy, or the SSL policy; not limited to one
// application or host name) says TrustRoot or TrustAsRoot (the default when it says nothing);
// any such setting saying Deny leaves the certificate out. Empty for an incomplete table.
std::vector<std::vector<uint8_t>> trustedRoots(const TrustSettingsSlots& slots);

// Adds the DER certificates to `ctx`'s store beside what it holds; returns how many were added
// (one that does not parse, or is already there, is skipped).
int addTrustedRoots(ssl_ctx_st* ctx, const std::vector<std::vector<uint8_t>>& roots);

// The system's trusted roots, read once per process (thread-safe); empty off a Mac.
const std::vector<std::vector<uint8_t>>& systemTrustedRoots();

}  // namespace base
