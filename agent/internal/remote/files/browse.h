// Browsing for the technician's file browser: folder listings and folder creation. Each call
// answers one request with the reply record to send (kind 6); sending it is the caller's task.
// Any thread; the file manager calls them on its worker task.
#pragma once

#include <string>

#include "base/json.h"

namespace remote {

// The reply to "list" for the folder `path` as the viewer wrote it (see resolvePath): "op",
// "path" (resolved), "places" (the user's places, null without a home folder) and either
// "entries" (folders first, then files, each by Unicode lower case; hidden and partly uploaded
// files left out) and "parent", or "error". The top level ("" after resolving) lists roots().
base::json::Record listFolder(const std::string& path);

// The reply to "mkdir": creates the folder named by the last element of `name` (white space
// trimmed) in the folder `path` (see resolvePath); "op", "path" (resolved) and "error" ("" when
// the folder was made).
base::json::Record makeFolder(const std::string& path, const std::string& name);

}  // namespace remote
