// macOS: the AppKit window. It always opens (a Mac session has a screen); failures to reach Cocoa
// end the process with status 1 inside runAppKitWindow.
#include "velkor/support/support_role.h"

namespace velkor {

std::optional<int> runPlatformWindow(const NewWindowClient& newClient, WindowOptions options) {
  return runAppKitWindow(newClient, std::move(options));
}

}  // namespace velkor
