// The macOS screen capturer from single images: grabs one display through CoreGraphics into a
// frame buffer it owns, draws the pointer in and, while a privacy permission is missing, a red
// banner that tells the customer which setting to switch on. Also the choice between it and the
// stream capturer (stream_darwin.h).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "mac/binding.h"
#include "remote/platform/platform.h"

namespace remote::darwin {

inline constexpr const char* kNoScreenHint =
    "Bildschirmaufnahme nicht erlaubt - am Mac: Systemeinstellungen > Datenschutz & Sicherheit > "
    "Bildschirmaufnahme > \"trell-agent\" einschalten";
inline constexpr const char* kNoInputHint =
    "Steuerung nicht erlaubt - am Mac: Systemeinstellungen > Datenschutz & Sicherheit > "
    "Bedienungshilfen > \"trell-agent\" einschalten";

// A read-only view of `length` bytes at a system pointer (empty for null or a negative length).
std::span<const uint8_t> bytesAt(const uint8_t* p, long length);

// The pointer and, while a privacy permission is missing, the banner, drawn over a captured frame
// of w x h pixels. Used by one thread at a time (the desk loop's); the binding and the clock must
// outlive it.
class FrameOverlay {
 public:
  // `scale` pixels per point; (ox, oy) the display's origin in global points.
  FrameOverlay(Binding& b, base::Clock& clock, int w, int h, double scale, double ox, double oy);

  // What draw() would put on the frame now: the pointer's hot spot in frame pixels (none when the
  // system gives no position) and which banner lines show. Reading it asks the system for the
  // pointer and, at most every 2 s, for the permissions.
  struct Look {
    std::optional<std::pair<int, int>> pointer;
    int hintKey = 0;  // 1: screen line, 2: control line
    bool operator==(const Look&) const = default;
  };
  Look look();
  // Draws `look` into `buf` (BGRX, 4*w bytes per row).
  void draw(uint8_t* buf, const Look& look);
  // A rectangle of frame pixels, max exclusive.
  struct Area {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool operator==(const Area&) const = default;
  };
  // The pixels draw() may change for `look`, clipped to the frame: the pointer's box and the
  // banner's rows; an empty area (x0 == x1) where there is nothing.
  std::array<Area, 2> areas(const Look& look) const;

 private:
  // Builds the banner's frame rows (already magnified across) for `key`.
  void buildHintRows(int key);

  Binding& binding_;
  base::Clock& clock_;
  const int w_, h_;
  const double scale_, ox_, oy_;
  std::optional<base::Clock::time_point> permChecked_;
  bool noScreen_ = false;
  bool noInput_ = false;
  // The banner as BGRX frame rows of 4*W bytes each, one per banner row.
  std::vector<uint8_t> hintRows_;
  int hintKey_ = 0;  // which lines hintRows_ holds
};

// Used by one thread at a time (the desk loop's). Holds no system object between captures. The
// binding and the clock must outlive it.
class MacCapturer final : public Capturer {
 public:
  // Checks, in this order: the binding's error; "Bildschirmaufnahme (CGDisplayCreateImage) auf
  // dieser macOS-Version nicht verfügbar"; "ungültige Bildschirmgröße" (w or h below 1, or more
  // than 16384 x 16384 pixels);
  // "Bildschirm nicht gefunden" (no active display has its origin at global point (x, y)).
  // x, y are a Monitor's position in points, w, h its size in pixels.
  static base::Result<std::unique_ptr<MacCapturer>> create(Binding& b, base::Clock& clock, int x,
                                                           int y, int w, int h);

  int x() const override { return x_; }
  int y() const override { return y_; }
  int width() const override { return w_; }
  int height() const override { return h_; }
  CaptureGeometry geometry() const override { return {ox_, oy_, scale_}; }
  // Errors: "Bildschirmaufnahme fehlgeschlagen", "unerwartetes Bildformat", "Bilddaten nicht
  // lesbar"; the buffer is left as it was. An image of another size than the frame is copied
  // top-left aligned; frame pixels it does not reach are black.
  base::Result<const uint8_t*> capture() override;
  void close() override {}

  uint32_t displayId() const { return id_; }

 private:
  MacCapturer(Binding& b, base::Clock& clock, int x, int y, int w, int h, uint32_t id, double scale,
              double ox, double oy);

  Binding& binding_;
  const int x_, y_, w_, h_;
  const uint32_t id_;
  const double scale_, ox_, oy_;
  std::vector<uint8_t> buf_;
  FrameOverlay overlay_;
};

// The frame checks both capturers make before they touch the system: "ungültige Bildschirmgröße"
// (w or h below 1, or more than 16384 x 16384 pixels).
base::Status checkFrameSize(int w, int h);

// Which capture newCapturer tries. kAuto: the stream where the system has one and it starts,
// else single images; kImages: single images only (QUORVANE_CAPTURE=bild).
enum class CaptureChoice { kAuto, kImages };

// The choice the environment asks for: kImages when QUORVANE_CAPTURE is "bild".
CaptureChoice captureChoiceFromEnv();

// newCapturer of the platform seam: a StreamCapturer when `choice` allows and it starts, else a
// MacCapturer; when neither can be made, the MacCapturer's error.
base::Result<std::unique_ptr<Capturer>> newCapturer(Binding& b, base::Clock& clock, int x, int y,
                                                    int w, int h,
                                                    CaptureChoice choice = captureChoiceFromEnv());

}  // namespace remote::darwin
