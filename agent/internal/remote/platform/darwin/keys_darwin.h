// Translation of the viewer's PC keyboard scan codes (set 1) to Mac virtual key codes, by key
// position, and the event-flag mask of each Mac modifier key. The tables are constant, built
// during static initialisation before any task starts, and read without locks from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>

namespace remote::darwin {

// Ordinary scan code -> Mac key code (85 entries). Left Ctrl becomes Command, left Alt Option.
extern const std::unordered_map<uint16_t, uint16_t> kScanKeys;
// Extended (E0-prefixed) scan code -> Mac key code (16 entries). Right Ctrl becomes right
// Command, AltGr right Option, the Windows keys Control.
extern const std::unordered_map<uint16_t, uint16_t> kExtKeys;
// Mac modifier key code -> CoreGraphics event-flag mask (8 entries). Caps Lock is no modifier.
extern const std::unordered_map<uint16_t, uint64_t> kModMasks;

// The Mac key code for a scan code, from extKeys when `extended`, else from scanKeys.
std::optional<uint16_t> macKeyFor(uint16_t scan, bool extended);
// The flag mask of a Mac modifier key; nothing for other keys.
std::optional<uint64_t> modMaskFor(uint16_t macKey);

}  // namespace remote::darwin
