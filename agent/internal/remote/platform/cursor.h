// The mouse pointer drawn into captured pictures: a 17-row arrow, black outline and white body,
// hot spot at row 0, column 0. Shared by every capturer so the viewer sees the same pointer.
#pragma once

#include <cstdint>

namespace remote {

// Draws the pointer with its hot spot at frame pixel (px, py), each pattern cell `cell` x `cell`
// frame pixels (at least 1). Sets blue, green and red only; pixels outside the W x H frame are
// skipped, so the pointer is cut at the frame's edges. `buf` is a BGRX frame with pitch 4*W.
void drawCursorPattern(uint8_t* buf, int w, int h, int px, int py, int cell);

}  // namespace remote
