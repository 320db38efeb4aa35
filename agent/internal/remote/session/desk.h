// The desk loop: keeps a capturer for the selected display, paces capture, sends the changed
// regions as frames throttled by the viewer's acknowledgements, announces the display layout,
// forwards clipboard changes and carries out the viewer's input and control messages.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/queue.h"
#include "remote/encode/differ.h"
#include "remote/platform/platform.h"
#include "remote/protocol/protocol.h"

namespace remote {

// The wake queue's item: a frame acknowledgement arrived.
struct WakeSignal {};

// What the session hands the loop. Everything here must outlive the loop.
struct DeskChannels {
  base::BoundedQueue<Message>& out;      // main outgoing queue; the loop never waits on it
  base::BoundedQueue<InEvent>& events;   // input and control messages from the reader
  base::BoundedQueue<WakeSignal>& wake;  // ends a wait early
  std::atomic<uint32_t>& acked;          // last acknowledged frame; also written by the reader
  std::atomic<uint32_t>& sent;           // last frame queued; written only by the loop
};

namespace desk {
using namespace std::chrono_literals;
inline constexpr auto kFrameInterval = 33ms;
inline constexpr auto kDisplayCheck = 2s;
inline constexpr auto kDisplayRetry = 500ms;
inline constexpr auto kClipboardPoll = 500ms;
inline constexpr uint32_t kMaxUnacked = 2;
inline constexpr auto kAckWaitStep = 100ms;
inline constexpr auto kAckGiveUp = 3s;
inline constexpr auto kCaptureRetry = 200ms;
inline constexpr auto kIdleWait = 40ms;
// With a change signal a still screen is captured again only after this long, in case a change
// went unreported.
inline constexpr auto kStillRecheck = 1s;
inline constexpr int kDefaultQuality = 70;
inline constexpr int kMinQuality = 10;
inline constexpr int kMaxQuality = 95;
// Text (kind 22) waiting to be typed, in bytes; what arrives beyond it is cut off. At the typing
// pace a full backlog takes two minutes or more to type.
inline constexpr size_t kMaxTypedText = 64 * 1024;
// Typing pace: after each slice the loop rests this long per character of it before the next,
// so that applications that read typed keys one at a time keep up with them.
inline constexpr auto kTypingPause = 2ms;
// Characters handed to the platform at once: a slice and its rest take about half a frame
// interval.
inline constexpr size_t kTypeSlice = 8;
}  // namespace desk

// One per session. Built on any thread; everything else belongs to the thread that calls run()
// (all platform input, clipboard and capture calls happen there). The platform and clock must
// outlive the loop.
class DeskLoop {
 public:
  DeskLoop(Platform& platform, base::Clock& clock, DeskChannels ch,
           int quality = desk::kDefaultQuality);
  ~DeskLoop();
  DeskLoop(const DeskLoop&) = delete;
  DeskLoop& operator=(const DeskLoop&) = delete;

  // Runs until `st` stops; then releases the capturer and any input the viewer still holds.
  void run(std::stop_token st);

  // The pieces of run(), callable on the loop's thread (tests drive them one at a time).
  // Waits up to `d`, handling events and typing pending text meanwhile; a wake signal, `st` or
  // (when given) a change reported by `change` ends it early. Typing goes a slice at a time, each
  // followed by its rest (kTypingPause per character) in which events are still handled.
  void wait(std::stop_token st, base::Clock::duration d, const ChangeSignal* change = nullptr);
  // Carries out one event. Text is only queued for typing (by later waits): mouse, keys and
  // control messages that arrive while a text is being typed take effect at once, further
  // texts are typed after it.
  void handle(const InEvent& ev);
  [[nodiscard]] base::Status ensureCapturer();
  void setResolution(int64_t w, int64_t h);
  void pollClipboard();

  int quality() const { return quality_; }
  int selected() const { return mon_; }

 private:
  void control(Bytes payload);
  void queueText(std::string_view text);
  void typeSlice();
  void dropCapturer();
  // With a change signal: the end of a wait for a change on a still screen, which is the next
  // re-check or the next clipboard poll or display check, whichever comes first.
  base::Clock::time_point stillUntil() const;
  // Since `t`, or "forever" when it never happened.
  bool olderThan(const std::optional<base::Clock::time_point>& t, base::Clock::time_point now,
                 base::Clock::duration d) const;

  Platform& platform_;
  base::Clock& clock_;
  DeskChannels ch_;
  std::shared_ptr<base::WaitSet> waitSet_;

  std::unique_ptr<Capturer> capturer_;
  // Counts the capturers dropped, so that a wait can tell that the signal it waits on is gone.
  uint64_t capturersDropped_ = 0;
  std::unique_ptr<Differ> differ_;
  std::vector<Monitor> mons_;
  int mon_ = 0;
  int quality_;
  bool force_ = false;
  uint32_t clipSeen_ = 0;
  uint32_t clipSet_ = 0;
  std::string lastDesc_;
  std::string typing_;  // text still to type from typedTo_ on, at most desk::kMaxTypedText
  size_t typedTo_ = 0;
  base::Clock::time_point typeNext_{};  // the rest after the last slice ends here
  bool textCut_ = false;                // the backlog has been cut since it was last empty
  std::optional<base::Clock::time_point> lastCheck_, lastClip_, lastCapture_;
};

}  // namespace remote
