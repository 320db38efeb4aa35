// What each control of the support window shows for one State. Platform-free: the macOS window,
// the GTK window and the console view all take their texts and colours from here, so the rules
// live in one place. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "velkor/shared/state.h"

namespace velkor {

// Colours as 0xRRGGBB.
inline constexpr uint32_t kColorBand = 0x0F172A;    // header band; ID and password text
inline constexpr uint32_t kColorAccent = 0x1E3A8A;  // accent line; status with a technician
inline constexpr uint32_t kColorMuted = 0x475569;   // captions, footer, status otherwise
inline constexpr uint32_t kColorError = 0xB91C1C;   // status while the state reports an error

// Fixed texts of the window.
inline constexpr const char* kWindowTitle = "Quorvane Handreach";
inline constexpr const char* kCaptionID = "IHRE ID";
inline constexpr const char* kCaptionPassword = "PASSWORT";
inline constexpr const char* kNewPasswordTitle = "Neues Passwort";
inline constexpr const char* kEndTitle = "Beenden";
inline constexpr const char* kEndSessionTitle = "Sitzung beenden";
inline constexpr const char* kNoDeviceID = "– – –";

// A frame in points: x, y of the lower-left corner with y growing upwards (AppKit's default),
// inside a content area of kContentWidth x kContentHeight.
struct Frame {
  int x, y, w, h;
  // Top edge measured from the top of the content area, for toolkits whose y grows downwards.
  constexpr int top() const;
};

inline constexpr int kContentWidth = 440;
inline constexpr int kContentHeight = 330;
constexpr int Frame::top() const {
  return kContentHeight - y - h;
}

// The layout, in the order the elements are added (later ones lie above earlier ones).
inline constexpr Frame kFrameBand{0, 258, 440, 72};
inline constexpr Frame kFrameWordmark{24, 274, 167, 40};
inline constexpr Frame kFrameAccent{0, 255, 440, 3};
inline constexpr Frame kFrameCaptionID{24, 222, 180, 16};
inline constexpr Frame kFrameID{24, 182, 220, 40};
inline constexpr Frame kFrameCaptionPassword{250, 222, 170, 16};
inline constexpr Frame kFramePassword{250, 182, 180, 40};
inline constexpr Frame kFrameStatus{24, 96, 392, 72};
inline constexpr Frame kFrameNewPassword{20, 24, 150, 32};
inline constexpr Frame kFrameEnd{270, 24, 150, 32};
inline constexpr Frame kFrameFooter{24, 64, 392, 16};

// Font sizes in points.
inline constexpr double kFontCaption = 12;      // captions and footer, system font
inline constexpr double kFontCode = 30;         // ID and password, monospaced
inline constexpr double kFontCodeWeight = 0.3;  // semibold on the system's -1..1 weight scale
inline constexpr double kFontStatus = 13;       // status line, system font
inline constexpr int kStatusMaxLines = 4;

// Everything the window shows that depends on the state.
struct View {
  std::string idText;
  std::string passwordText;
  std::string statusText;
  uint32_t statusColor = kColorMuted;
  std::string endTitle;
  bool newPasswordEnabled = true;
  bool operator==(const View&) const = default;
};

// Nine bytes as three groups of three separated by single blanks; empty as "– – –"; any other
// length unchanged.
std::string deviceIDText(std::string_view id);
// Eight bytes as two groups of four separated by a single blank; anything else unchanged.
std::string passwordText(std::string_view password);
// The footer: the fixed request followed by the support telephone number.
std::string footerText(std::string_view supportPhone);

View viewOf(const State& st);

}  // namespace velkor
