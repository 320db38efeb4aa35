// Linux: the GTK window on the X display.
#include "velkor/support/support_role.h"

namespace velkor {

std::optional<int> runPlatformWindow(const NewWindowClient& newClient, WindowOptions options) {
  return runGtkWindow(newClient, std::move(options));
}

}  // namespace velkor
