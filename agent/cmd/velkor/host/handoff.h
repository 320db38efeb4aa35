// The hand-off of one session's settings from the support process to the host process: the
// settings as compact JSON ("server", "sessionId", "token", then "virtualDisplay"/"notice" only
// when true) in standard padded base64, carried in the environment variable QUORVANE_REMOTE.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "remote/protocol/hostconfig.h"

namespace velkor {

inline constexpr const char* kHandoffVariable = "QUORVANE_REMOTE";
inline constexpr const char* kHostUserAgent = "Quorvane-Handreach-Mac/2.1.0";

// UserAgent is never part of the hand-off.
std::string encodeHandoff(const remote::HostConfig& config);

// Strict base64, then a JSON object whose members are matched without regard to letter case
// (unknown ones ignored). Fails on bad base64, bad JSON, a member of the wrong type, or an empty
// "sessionId". The returned UserAgent is empty: the host process sets its own.
base::Result<remote::HostConfig> decodeHandoff(std::string_view value);

}  // namespace velkor
