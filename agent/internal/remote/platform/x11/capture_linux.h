// Capture of the X server's root window.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "remote/platform/platform.h"
#include "remote/platform/x11/binding_linux.h"

namespace remote::x11 {

// A capturer of the root window's rectangle (x, y, w, h). Uses MIT-SHM when
// `useShm` is set and the server accepts the segment, else XGetImage. With `watchChanges` it
// offers a change signal (damage anywhere on the root window and pointer motion) where the server
// has DAMAGE and XInput 2. Errors: "ungültige Bildschirmgröße", "Bildschirm nicht gefunden" (the
// rectangle leaves the screen).
base::Result<std::unique_ptr<Capturer>> newX11Capturer(std::shared_ptr<x11::Connection> conn, int x,
                                                       int y, int w, int h, bool useShm,
                                                       bool watchChanges = true);

// One rectangle the X server reported as drawn, in frame pixels.
struct DamageBox {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  bool operator==(const DamageBox&) const = default;
};

// Where the server reported drawing between the previous capture of `capturer` and its last one,
// clipped to its rectangle (pointer moves are not in it). Nullopt for a capturer of another kind
// or one without a change signal. The desk loop's thread, like the capturer.
std::optional<std::vector<DamageBox>> damagedAtLastCapture(const Capturer& capturer);

}  // namespace remote::x11
