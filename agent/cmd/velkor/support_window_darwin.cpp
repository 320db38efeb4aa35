// macOS: the AppKit window is not wired in yet; the console view serves meanwhile.
#include "velkor/support_role.h"

namespace velkor {

std::optional<int> runPlatformWindow(const NewWindowClient&, WindowOptions) {
  return std::nullopt;
}

}  // namespace velkor
