// The Mac's keyboard layout as typed text needs it: which keys, with which modifiers, type a
// character, dead-key sequences included. Read from the current layout's Unicode key data
// through the binding (Text Input Sources, UCKeyTranslate).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "mac/binding.h"

namespace remote::darwin {

// CoreGraphics event flags of the modifiers a layout's characters need.
inline constexpr uint64_t kShiftFlag = 0x20000;
inline constexpr uint64_t kOptionFlag = 0x80000;

// The current layout as the system reports it. Two snapshots with the same data and keyboard
// type map every key alike.
struct LayoutSnapshot {
  std::vector<uint8_t> data;  // the layout's Unicode key data ('uchr')
  uint32_t keyboardType = 0;
  bool operator==(const LayoutSnapshot&) const = default;
};

// One key press and release with the modifier flags it carries.
struct KeyStroke {
  uint16_t key = 0;
  uint64_t flags = 0;
  bool operator==(const KeyStroke&) const = default;
};

// Character -> the strokes that type it on one layout: one key, or a dead key and then one.
// Built once per layout; read-only afterwards.
class LayoutMap {
 public:
  // Asks cg.UCKeyTranslate (which must be bound) about every key code 0-127 with no modifier,
  // Shift, Option and Shift+Option, and then every dead key found followed by each of those.
  // A character one key types is preferred to a dead-key sequence, fewer modifiers to more,
  // lower key codes to higher. Control characters are left out.
  static LayoutMap build(const CGSlots& cg, LayoutSnapshot layout);

  // The strokes for `cp`, or null when this layout has none.
  const std::vector<KeyStroke>* find(char32_t cp) const;
  const LayoutSnapshot& layout() const { return layout_; }

 private:
  LayoutSnapshot layout_;
  std::unordered_map<char32_t, std::vector<KeyStroke>> strokes_;
};

// Reads the current layout. The input-source calls trap when made off the main dispatch queue
// on newer systems, so from any other thread the read is handed to the main queue and waited
// for up to kMainQueueWait on the clock. When the main queue does not answer in time the reader
// stops waiting (one log line) and reports no layout until an answer has come. Desk loop thread
// only; the binding must outlive it. A read still queued when the reader is destroyed finishes
// harmlessly.
class LayoutReader {
 public:
  static constexpr auto kMainQueueWait = std::chrono::milliseconds(100);

  LayoutReader(Binding& binding, base::Clock& clock);

  // The current layout; nothing when the layout slots are missing, the system reports no
  // layout data, or the main queue has not answered.
  std::optional<LayoutSnapshot> read();

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable_any cv;
    bool pending = false;  // a read is queued on the main queue
    bool done = false;     // ... and has finished with `result`
    bool stalled = false;  // the main queue did not answer in time; wait no more
    std::optional<LayoutSnapshot> result;
    CGSlots cg;
  };
  static void readOnMain(void* context);

  Binding& binding_;
  base::Clock& clock_;
  std::shared_ptr<Shared> shared_;
};

// Reads the current layout on the calling thread; for the main queue only.
std::optional<LayoutSnapshot> currentLayout(const CGSlots& cg);

}  // namespace remote::darwin
