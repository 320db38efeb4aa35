// A PC keyboard sends AltGr as left Ctrl followed by right Alt (E0 38). Passed on as it comes,
// AltGr would reach the system as Ctrl+AltGr, which types nothing on layouts that need AltGr
// (@, €, { on a German keyboard). This filter holds a left-Ctrl press back until the next event
// shows which it was, and drops the release of a Ctrl that turned out to be AltGr's.
// Backends run every viewer key event through it and post what it passes on, in order.
#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "remote/platform/platform.h"

namespace remote {

// One per input injector; the injector's thread only (the desk loop's).
class AltGrFilter {
 public:
  // What to post for one event: at most a held-back left-Ctrl press followed by the event itself.
  struct Keys {
    std::array<KeyEvent, 2> items{};
    size_t count = 0;
    const KeyEvent* begin() const { return items.data(); }
    const KeyEvent* end() const { return items.data() + count; }
  };

  // The events to post for `ev` (scan 0 is not filtered: backends drop it before).
  Keys key(const KeyEvent& ev);
  // A mouse press or a wheel turn: a left Ctrl held back belongs to it (Ctrl+click), so it is
  // passed on now; the press to post first, if any.
  std::optional<KeyEvent> pointer();
  // Forgets everything (the backend released all keys itself).
  void reset() { *this = AltGrFilter(); }

 private:
  KeyEvent flush();

  bool pending_ = false;   // a left-Ctrl press held back
  bool altGr_ = false;     // the held-back press was AltGr's; its release is dropped
  bool ctrlDown_ = false;  // a left-Ctrl press was passed on and not yet released
};

}  // namespace remote
