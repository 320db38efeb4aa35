// The privacy permissions macOS requires for recording the screen and for controlling the
// computer. Stateless; any thread.
#pragma once

#include "base/error.h"
#include "mac/binding.h"

namespace remote::darwin {

// True when the process may record the screen. Also true when the binding failed or the system
// has no screen-recording check (older macOS records without asking).
bool screenCaptureAllowed(Binding& b);

// True when the process may control the computer through the accessibility services; false when
// the binding failed.
bool inputAllowed(Binding& b);

// Asks the system to show its prompts for the missing permissions: the screen-recording prompt
// first, then the accessibility prompt. Errors: the binding's error; "Konstanten für
// Bedienungshilfen fehlen" when the accessibility prompt is needed but its option constants were
// not found (the screen-recording prompt has been requested by then).
[[nodiscard]] base::Status requestPermissions(Binding& b);

}  // namespace remote::darwin
