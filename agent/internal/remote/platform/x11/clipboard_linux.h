// The X server's CLIPBOARD selection.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/error.h"

namespace remote::x11 {

// The CLIPBOARD selection as UTF-8 text. A dedicated thread with its own
// connection and window owns the selection while the agent's text is on it, serves other
// clients' requests (INCR for large texts), reads other owners' text, and counts owner changes.
// All members are thread-safe.
class X11Clipboard {
 public:
  static constexpr size_t kMaxText = 4194304;

  // Connects to `display` (empty: $DISPLAY) and starts the thread. Null when no X server answers.
  // `clock` times the owners' answers; it must outlive the clipboard.
  static std::unique_ptr<X11Clipboard> start(const std::string& display,
                                             base::Clock& clock = base::Clock::real());
  ~X11Clipboard();

  // Rises with every change of the selection's owner, the agent's own changes included. Every
  // change the X server made before the call is counted (one round trip). Starts at 1.
  uint32_t seq();
  // The owner's text as UTF-8 (STRING owners' Latin-1 converted), cut at a zero byte and at
  // kMaxText bytes. An error when there is no owner, no text, or the owner does not answer: within
  // 3 s for each step, and within 5 s for the whole transfer however it trickles in.
  base::Result<std::string> text();
  // Puts `text` (cut at a zero byte) on the selection. False when the agent could not take it.
  bool setText(std::string_view text);

 private:
  struct Impl;
  explicit X11Clipboard(std::unique_ptr<Impl> impl);

  std::atomic<uint32_t> seq_{1};
  std::unique_ptr<Impl> impl_;
  std::jthread thread_;
};

}  // namespace remote::x11
