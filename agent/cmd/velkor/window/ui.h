// The support window: shows the device ID, the password and the status of the support client,
// and offers a new password, ending the session and quitting. The macOS window (ui_darwin.cpp)
// and the GTK window (ui_linux.cpp) share the view model (view_model.h) and the pieces below;
// runUI (support/support_role.h) picks the window of the platform, or the console view without a
// display.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "velkor/shared/state.h"
#include "velkor/shared/tasks.h"
#include "velkor/shared/window_client.h"
#include "velkor/window/view_model.h"

namespace velkor {

// One second after start: asks for the missing permissions, if any. Returns early when `st` is
// stopped. Runs on a task of the window.
void requestPermissionsAtStart(const PermissionOps& ops, base::Clock& clock, std::stop_token st);

// How long quitting waits for the running session to end.
inline constexpr std::chrono::seconds kQuitWait{6};
// How long the window's tasks get to finish once the window has gone.
inline constexpr std::chrono::seconds kTaskGrace{1};

// Test seams of the windows; every member may stay empty.
struct WindowHooks {
  // Ends the process at once ("Beenden" without a session); std::_Exit when empty.
  std::function<void(int status)> exitProcess;
  // GTK only, main thread: a frame of the window has been painted and has reached the X server.
  // `xid` is the window's X11 id, `shown` the view the controls hold.
  std::function<void(unsigned long xid, const View& shown)> painted;
};

struct WindowOptions {
  std::string supportPhone;
  base::Clock* clock = nullptr;  // quit wait and start-up delay; the real clock when null
  PermissionOps permissions;     // systemPermissions() when empty
  WindowHooks hooks;
};

// Linux: opens the GTK window on the display of $DISPLAY, creates the client through
// `newClient`, and runs the window on the calling thread until it closes. Returns the exit status
// then, or nothing when no display can be opened (nothing was created).
std::optional<int> runGtkWindow(const NewWindowClient& newClient, WindowOptions options);

// macOS: opens Cocoa, registers the controller class, builds the AppKit window, creates the
// client through `newClient` and runs the application on the calling thread, which must be the
// process's main thread. Logs "Cocoa: %v" or "Oberfläche: %v" and exits with status 1 when Cocoa
// or the controller class is not to be had. Returns only if the application's event loop ends;
// normally the application ends the process itself.
int runAppKitWindow(const NewWindowClient& newClient, WindowOptions options);

}  // namespace velkor
