// Which certificate bundle the WebSocket client trusts besides OpenSSL's default verify paths.
#pragma once

#include <string>

namespace base {

// The bundle file to load on top of the default verify paths: none (empty) when SSL_CERT_FILE
// (`certFileEnv`, nullptr when unset) names a file, since the default paths then load that file
// in place of OpenSSL's default bundle (how tests trust their own CA); else `systemBundle`, when
// there is one. An empty SSL_CERT_FILE counts as unset. The default certificate directory
// (SSL_CERT_DIR, else OpenSSL's own) is searched either way: on Debian-like systems it holds the
// system's roots, with Homebrew's OpenSSL on a Mac it is normally empty.
std::string extraTrustBundle(const char* certFileEnv, const char* systemBundle);

// Logs one line naming SSL_CERT_FILE (`certFileEnv`) when it is set but cannot be read, once per
// value and process. OpenSSL skips such a file without a word: only the default certificate
// directory is left (see above; on a Mac that usually means no root at all, as the system's
// bundle is left out too), and dials then fail on the service's certificate with no hint why.
void reportUnreadableCertFile(const char* certFileEnv);

}  // namespace base
