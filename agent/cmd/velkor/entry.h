// Process entry: the role switch. The roles' entry points are runUI (support/support_role.h) and
// runRemoteHost (host/host_role.h).
#pragma once

namespace velkor {

inline constexpr const char* kHostRoleArg = "remote-host";
inline constexpr const char* kHostLogPrefix = "[sitzung] ";

// True when the first argument is exactly "remote-host" (case-sensitive; further arguments are
// ignored).
bool isHostRole(int argc, const char* const* argv);

// Everything main does, callable from tests: picks the role, sets up the log, runs it.
int runMain(int argc, const char* const* argv);

}  // namespace velkor
