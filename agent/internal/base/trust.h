// Which certificate bundle the WebSocket client trusts besides OpenSSL's default verify paths.
#pragma once

#include <string>

namespace base {

// The system's own bundle of trusted root certificates where OpenSSL's default verify paths do
// not reach the system's store (macOS keeps it in the Keychain; /etc/ssl/cert.pem holds the same
// roots); nullptr where the default paths already are the system's store.
const char* systemTrustBundle();

// The bundle file to load on top of the default verify paths: none (empty) when SSL_CERT_FILE
// (`certFileEnv`, nullptr when unset) names a file, since the default paths then load that file
// in place of the system's bundle (how tests trust their own CA and nothing else); else
// `systemBundle`, when there is one. An empty SSL_CERT_FILE counts as unset.
std::string extraTrustBundle(const char* certFileEnv, const char* systemBundle);

}  // namespace base
