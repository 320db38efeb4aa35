// The macOS screen capturer from a ScreenCaptureKit stream (macOS 12.3 and later): the system
// sends a frame of the display when its content changed, on a dispatch queue of its own; the
// capturer keeps the newest complete one and hands it out with the pointer and the permission
// banner drawn, as the single-image capturer does. Since frames come only on change, it also
// tells the desk loop when the picture changed: a new frame, a stop by the system, or a pointer
// move seen by a listen-only event tap (the pointer is ours to draw, so it brings no frame).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "mac/binding.h"
#include "remote/platform/change_signal.h"
#include "remote/platform/darwin/capture_darwin.h"
#include "remote/platform/platform.h"

namespace remote::darwin {

// How long the shareable content and the stream's start may take together before the capture
// falls back to single images.
inline constexpr auto kStreamStartLimit = std::chrono::seconds(2);

// Values of the system's types the stream relies on.
inline constexpr uint32_t kPixelFormatBgra = 0x42475241;  // 'BGRA', kCVPixelFormatType_32BGRA
inline constexpr uint64_t kPixelBufferLockReadOnly = 1;   // kCVPixelBufferLock_ReadOnly
inline constexpr int64_t kFrameStatusComplete = 0;        // SCFrameStatusComplete
inline constexpr long kNumberSInt64Type = 4;              // kCFNumberSInt64Type
inline constexpr long kStreamOutputTypeScreen = 0;        // SCStreamOutputTypeScreen
inline constexpr long kStreamErrorUserDeclined = -3801;   // SCStreamErrorUserDeclined
inline constexpr long kStreamQueueDepth = 3;              // the smallest the system accepts

// The pointer's event tap: at the login session's tap point, ahead of the other taps, only
// listening, for mouse moved and the three kinds of dragged (CGEventType 5, 6, 7 and 27).
inline constexpr uint32_t kSessionEventTap = 1;     // kCGSessionEventTap
inline constexpr uint32_t kHeadInsertEventTap = 0;  // kCGHeadInsertEventTap
inline constexpr uint32_t kEventTapListenOnly = 1;  // kCGEventTapOptionListenOnly
inline constexpr uint64_t kPointerEventMask =
    (uint64_t(1) << 5) | (uint64_t(1) << 6) | (uint64_t(1) << 7) | (uint64_t(1) << 27);
inline constexpr uint32_t kTapDisabledByTimeout = 0xFFFFFFFE;    // kCGEventTapDisabledByTimeout
inline constexpr uint32_t kTapDisabledByUserInput = 0xFFFFFFFF;  // kCGEventTapDisabledByUserInput

// CoreMedia's CMTime, passed by value.
struct CmTime {
  int64_t value = 0;
  int32_t timescale = 0;
  uint32_t flags = 0;  // 1: kCMTimeFlags_Valid
  int64_t epoch = 0;
};

// Where the stream's frames end up: written on the stream's queue, read on the desk loop's
// thread; every member behind one mutex except the buffers each side owns alone. Shared by the
// capturer and the stream's output object, which the system may call after the capturer is gone.
class StreamSink {
 public:
  // Frames of w x h pixels; the binding's slots must outlive the sink.
  StreamSink(const CGSlots& cg, const ObjcSlots& objc, int w, int h);

  // On the stream's queue: takes the sample buffer's picture when the sample is a complete frame
  // of 32-bit BGRA; everything else is ignored. A picture of another size sits top left on black.
  void onSample(Ref sampleBuffer);
  // On the stream's queue: the system stopped the stream (`error` an NSError, may be null).
  void onStopped(Id error);
  // Desk loop thread: swaps the newest frame, if one came since the last call, into `into`
  // (4*w bytes per row) and says so. Error: "Bildschirmaufnahme vom System beendet (Fehler %d)".
  base::Result<bool> take(std::vector<uint8_t>& into);
  // Called on the stream's queue after each new complete frame, outside the sink's lock.
  void setOnFrame(std::function<void()> f);
  // Raised on the stream's queue by each new complete frame and by a stop by the system. Lives as
  // long as the sink; any thread.
  ChangeFlag& changes() { return changes_; }

 private:
  bool copyFrame(const uint8_t* src, size_t bytesPerRow, size_t width, size_t height);

  const CGSlots& cg_;
  const ObjcSlots& objc_;
  const int w_, h_;
  std::vector<uint8_t> back_;  // the stream's queue only
  std::function<void()> onFrame_;
  std::mutex mu_;
  std::vector<uint8_t> pending_;
  bool fresh_ = false;
  bool stopped_ = false;
  long stopCode_ = 0;
  ChangeFlag changes_;
};

// The frame pixels an overlay covers, kept so that the overlay can be drawn elsewhere on the same
// frame without a clean copy of it. One thread at a time.
class SaveUnder {
 public:
  // Keeps the pixels of `areas` of `frame` (w pixels per row), replacing what was kept.
  void save(const uint8_t* frame, int w, std::span<const FrameOverlay::Area> areas);
  // Puts the kept pixels back into `frame` and forgets them.
  void restore(uint8_t* frame, int w);
  // Forgets the kept pixels (the frame they came from is gone).
  void forget() { areas_.clear(); }

 private:
  std::vector<FrameOverlay::Area> areas_;
  std::vector<uint8_t> pixels_;  // the areas' rows one after another; its storage is reused
};

class PointerTap;

// A capturer over a running stream. Used by one thread at a time (the desk loop's); the binding
// and the clock must outlive it. It owns the stream and stops it when closed or destroyed.
class StreamCapturer final : public Capturer {
 public:
  // Starts a stream of the display at global point (x, y) (a Monitor's position in points) of
  // w x h pixels, waiting on `clock` at most `limit` for the system. Errors, in this order: the
  // binding's error; "ScreenCaptureKit nicht verfügbar"; the frame size check; "Bildschirm nicht
  // gefunden"; "Bildschirmaufnahme nicht erlaubt" (the system refused the shareable content or
  // the start for a missing permission); "Bildschirm für den Stream nicht gefunden"; "Stream
  // startet nicht (Fehler %d)"; "Stream startet nicht rechtzeitig".
  static base::Result<std::unique_ptr<StreamCapturer>> create(Binding& b, base::Clock& clock, int x,
                                                              int y, int w, int h,
                                                              base::Clock::duration limit);
  ~StreamCapturer() override;
  StreamCapturer(const StreamCapturer&) = delete;
  StreamCapturer& operator=(const StreamCapturer&) = delete;

  int x() const override { return x_; }
  int y() const override { return y_; }
  int width() const override { return w_; }
  int height() const override { return h_; }
  CaptureGeometry geometry() const override { return {ox_, oy_, scale_}; }
  // The newest complete frame with pointer and banner; black until the first frame. The buffer
  // is the frame as the stream's queue filled it, so it changes with each new frame; when
  // neither a frame came nor the pointer or banner changed since the last call, the same buffer
  // comes back untouched. Error: the stream was stopped by the system (StreamSink::take); a new
  // capturer is needed then.
  base::Result<const uint8_t*> capture() override;
  // Ends the pointer's tap (its thread is joined) and the stream.
  void close() override;
  // The sink's flag, raised by new frames, a stop by the system and pointer moves; null when the
  // pointer's tap could not be made (a move would go unseen, so the desk loop must keep comparing
  // pictures). A granted or withdrawn permission changes the banner without raising it: the
  // permissions are looked at only while capturing, so the desk loop's check of a still screen
  // brings that change.
  ChangeSignal* changeSignal() override { return signalled_ ? &sink_->changes() : nullptr; }

  // The sink, so that a caller can be told of new frames (StreamSink::setOnFrame).
  StreamSink& sink() { return *sink_; }

 private:
  struct Parts;
  StreamCapturer(Binding& b, base::Clock& clock, int x, int y, int w, int h, double scale,
                 double ox, double oy);

  const int x_, y_, w_, h_;
  const double scale_, ox_, oy_;
  std::shared_ptr<StreamSink> sink_;
  std::unique_ptr<Parts> parts_;
  std::unique_ptr<PointerTap> tap_;
  bool signalled_ = false;  // the tap started; fixed once create() returns
  // The newest frame with the overlay drawn, as capture() handed it out. The sink takes it back
  // for a later frame only at the next capture(), so it holds still as long as the caller may
  // read it.
  std::vector<uint8_t> shown_;
  SaveUnder under_;  // what the overlay on shown_ covers
  FrameOverlay overlay_;
  std::optional<FrameOverlay::Look> look_;  // the overlay on shown_
};

}  // namespace remote::darwin
