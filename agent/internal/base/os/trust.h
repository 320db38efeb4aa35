// Where the system keeps its trusted root certificates, for the WebSocket client's trust choice
// (base/trust.h).
#pragma once

#include "base/trust.h"

namespace base::os {

// The system's own bundle of trusted root certificates where OpenSSL's default verify paths do
// not reach the system's store (macOS keeps it in the Keychain; /etc/ssl/cert.pem holds the same
// roots); nullptr where the default paths already are the system's store.
const char* systemTrustBundle();

// The system's trust-settings functions, bound on first use; thread-safe. Incomplete where the
// platform has no trust settings (anything but a Mac).
const TrustSettingsSlots& systemTrustSettings();

}  // namespace base::os
