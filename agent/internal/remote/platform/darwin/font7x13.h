// A fixed 7 x 13 bitmap font for printable ASCII (glyph advance 7 pixels, ascent 11, descent 2)
// and a routine that draws one line of it into an RGBA picture. Pure data and pixel code; any
// thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace remote {

inline constexpr int kGlyphWidth = 7;
inline constexpr int kGlyphHeight = 13;
inline constexpr int kGlyphAscent = 11;

// The 13 rows of a character's glyph, top row first; bit 6 of a row is the glyph's leftmost
// column, bit 0 its rightmost. Characters outside ' '..'~' get the glyph of '?'.
const uint8_t* glyph7x13(char c);

// Draws `text` in colour (r, g, b, a) into the RGBA picture `rgba` of w x h pixels (pitch 4*w),
// the first glyph's left edge at x and the baseline at y. Pixels outside the picture are cut.
void drawText(uint8_t* rgba, int w, int h, int x, int baseline, std::string_view text, uint8_t r,
              uint8_t g, uint8_t b, uint8_t a);

}  // namespace remote
