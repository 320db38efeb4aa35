// Base64 as the agent speaks it: standard alphabet with "=" padding and a strict decoder (used
// for the host hand-off), and unpadded base64url encoding (device keys).
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace base {

std::string base64Encode(std::string_view data);
// Strict: length a multiple of 4, padding only at the end and only where needed, no foreign
// characters or line breaks, unused bits zero.
Result<std::string> base64Decode(std::string_view text);
std::string base64UrlEncodeUnpadded(std::string_view data);

}  // namespace base
