// The monitors an X server offers, as the viewer sees them.
#pragma once

#include <vector>

#include "remote/platform/platform.h"
#include "remote/platform/x11/binding_linux.h"

namespace remote::x11 {

// Monitors of the connection's default screen: RandR monitors, the primary
// first, named "Bildschirm %d" after their first output's id (a monitor without outputs after its
// name atom), each sized as currently set. A screen without RandR monitors counts as one monitor
// of the root window. When no monitor is marked primary, the one at the root window's origin
// (else the first) is. Any thread.
std::vector<Monitor> x11Monitors(x11::Connection& conn);

}  // namespace remote::x11
