// The service's local certificate authority. On first run it makes a CA key and certificate and a
// server certificate for the loopback names, signed by that CA, and keeps them in the state
// folder (private keys 0600). Later runs reuse them; the server certificate is renewed when it
// is about to expire. Clients trust the service by trusting ca.pem (SSL_CERT_FILE for the agent).
// Call from one thread at a time.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace devservice {

struct TlsFiles {
  std::filesystem::path caCert;      // ca.pem: what clients trust
  std::filesystem::path serverCert;  // server.pem: the server's chain (server certificate, CA)
  std::filesystem::path serverKey;   // server-key.pem, 0600
};

// Makes sure the CA and a valid server certificate for 127.0.0.1, ::1 and localhost exist in
// `stateDir` (created 0700 when missing).
base::Result<TlsFiles> ensureLocalCa(const std::filesystem::path& stateDir);

// Writes `data` to `path` with mode 0600 (also when the file existed with another mode),
// replacing it atomically.
base::Status writePrivateFile(const std::filesystem::path& path, const std::string& data);

}  // namespace devservice
