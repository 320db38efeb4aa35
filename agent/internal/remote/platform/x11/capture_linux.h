// Capture of the X server's root window.
#pragma once

#include <memory>

#include "base/error.h"
#include "remote/platform/platform.h"
#include "remote/platform/x11/binding_linux.h"

namespace remote::x11 {

// A capturer of the root window's rectangle (x, y, w, h). Uses MIT-SHM when
// `useShm` is set and the server accepts the segment, else XGetImage. Errors: "ungültige
// Bildschirmgröße", "Bildschirm nicht gefunden" (the rectangle leaves the screen).
base::Result<std::unique_ptr<Capturer>> newX11Capturer(std::shared_ptr<x11::Connection> conn, int x,
                                                       int y, int w, int h, bool useShm);

}  // namespace remote::x11
