// Addresses derived from the service's web address.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace base {

// The WebSocket address of `path` on the web service at `base`: https becomes wss and http
// becomes ws (wss and ws stay), and `path` (starting with '/') is appended to base's own path
// without doubling a '/'. Query and fragment, if any, stay. An error for anything that is not
// an absolute address of one of these four schemes with a host.
[[nodiscard]] Result<std::string> webSocketUrl(std::string_view base, std::string_view path);

}  // namespace base
