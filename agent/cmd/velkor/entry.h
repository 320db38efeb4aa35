// Process entry: the role switch and the entry points of the two roles.
#pragma once

namespace velkor {

inline constexpr const char* kHostRoleArg = "remote-host";
inline constexpr const char* kHostLogPrefix = "[sitzung] ";

// True when the first argument is exactly "remote-host" (case-sensitive; further arguments are
// ignored).
bool isHostRole(int argc, const char* const* argv);

// The support role: window (or console view) and support client. Runs on the process's initial
// thread and returns the process's exit status when the window ends.
int runUI();

// The host role: reads the hand-off from the environment and runs one remote session. Returns the
// exit status for the process (0 over, 3 restart, 4 do not restart).
int runRemoteHost();

// Everything main does, callable from tests: picks the role, sets up the log, runs it.
int runMain(int argc, const char* const* argv);

}  // namespace velkor
