// The path of the running program's own executable file, which the supervisor starts again as
// the host process: it must be the same program file as the support process.
#pragma once

#include <string>
#include <string_view>

namespace velkor {

// The absolute path of the running executable, with symbolic links resolved where the system
// reports them; empty when the system does not tell or the file cannot be found. Any thread.
std::string ownExecutable();

// The absolute form of the system's report of the executable's path: an absolute report as it
// is; a relative one (a leading "./" dropped) below `startDir`, the working directory the process
// had when it started. Empty when the report is empty, or relative while `startDir` is not
// absolute.
std::string executableFromReport(std::string_view report, std::string_view startDir);

}  // namespace velkor
