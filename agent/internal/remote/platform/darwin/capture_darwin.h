// The macOS screen capturer: grabs one display through CoreGraphics into a frame buffer it owns,
// draws the pointer in and, while a privacy permission is missing, a red banner that tells the
// customer which setting to switch on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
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

  // The two overlay steps of Capture, on the current buffer.
  void drawCursor();
  void drawPermissionHint();
  uint32_t displayId() const { return id_; }

 private:
  MacCapturer(Binding& b, base::Clock& clock, int x, int y, int w, int h, uint32_t id, double scale,
              double ox, double oy);
  // Builds the banner's frame rows (already magnified across) for the current flags.
  void buildHintRows(int lines);

  Binding& binding_;
  base::Clock& clock_;
  const int x_, y_, w_, h_;
  const uint32_t id_;
  const double scale_, ox_, oy_;
  std::vector<uint8_t> buf_;
  std::optional<base::Clock::time_point> permChecked_;
  bool noScreen_ = false;
  bool noInput_ = false;
  // The banner as BGRX frame rows of 4*W bytes each, one per banner row, for hintLines_ lines.
  std::vector<uint8_t> hintRows_;
  int hintKey_ = 0;  // 1: screen line, 2: control line; which lines hintRows_ holds
};

// newCapturer of the platform seam.
base::Result<std::unique_ptr<Capturer>> newCapturer(Binding& b, base::Clock& clock, int x, int y,
                                                    int w, int h);

}  // namespace remote::darwin
