#include "velkor/window/ui.h"

namespace velkor {

void requestPermissionsAtStart(const PermissionOps& ops, base::Clock& clock, std::stop_token st) {
  if (!clock.sleepFor(std::chrono::seconds(1), st)) return;
  if (!ops.screenCaptureAllowed() || !ops.inputAllowed()) {
    // The system shows its own prompts; whether they could be shown changes nothing here.
    (void)ops.requestPermissions();
  }
}

}  // namespace velkor
