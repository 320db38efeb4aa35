// The device identity (device key and service-assigned device ID) kept in the device file, and
// the one-time access password. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace velkor {

// The stored identity; on disk one compact JSON object {"deviceKey":…,"deviceId":…}.
struct DeviceFile {
  std::string deviceKey;
  std::string deviceId;
};

// The device file's full path: the user's configuration directory joined with
// Quorvane/Handreach/device.json, or that relative path when there is no configuration directory.
std::string storePath();

// Eight characters, each drawn uniformly from "abcdefghjkmnpqrstuvwxyz23456789" using the
// system's secure random source.
std::string newPassword();

// 32 bytes from the secure random source in unpadded base64url (43 characters).
std::string newDeviceKey();

// Reads the device file at `path`. A missing or unreadable file, or one that does not decode,
// leaves both fields empty; a field whose value is not text stays empty.
DeviceFile readDeviceFile(const std::string& path);
// The same rule for the file's bytes.
DeviceFile decodeDeviceFile(std::string_view bytes);

// The exact bytes of the device file for `f`.
std::string encodeDeviceFile(const DeviceFile& f);

// Writes the device file at `path`, creating its directories (0700) when missing. The file is
// replaced whole (written beside it, flushed, renamed over it) and is 0600 whatever the old one
// was. Failures are silent by design: the old file stays, and a new key lives for this run only.
void writeDeviceFile(const std::string& path, const DeviceFile& f);

}  // namespace velkor
