// The support role: the support client shown in the window of the platform (or in the console
// view where none can be opened).
#pragma once

#include <optional>

#include "velkor/client/client.h"
#include "velkor/window/ui.h"

namespace velkor {

// The support role: window (or console view) and support client. Runs on the process's initial
// thread and returns the process's exit status when the window ends.
int runUI();

// The platform's window; nothing when none can be opened here (no display).
std::optional<int> runPlatformWindow(const NewWindowClient& newClient, WindowOptions options);

// Makes the client and shows it on the console until Ctrl+C, then takes the quit path (a running
// session is ended, waiting at most kQuitWait) and ends the process. Main thread only.
[[noreturn]] void runConsole(const NewWindowClient& newClient, const std::string& supportPhone);

}  // namespace velkor
