// The host channel's envelope: every binary message is one WebSocket message whose first byte is
// its kind; multi-byte integers in payloads are little-endian.
#pragma once

#include <cstdint>
#include <vector>

namespace remote {

// A finished binary message: kind byte first, then the payload.
using Message = std::vector<uint8_t>;

namespace kind {
// host to viewer
inline constexpr uint8_t kInfo = 1;
inline constexpr uint8_t kFrame = 2;
inline constexpr uint8_t kClipboard = 3;
inline constexpr uint8_t kPong = 5;
inline constexpr uint8_t kFileReply = 6;
inline constexpr uint8_t kDownloadChunk = 7;
// viewer to host
inline constexpr uint8_t kFrameAck = 16;
inline constexpr uint8_t kMouse = 17;
inline constexpr uint8_t kKey = 18;
inline constexpr uint8_t kPing = 19;
inline constexpr uint8_t kClipboardSet = 20;
inline constexpr uint8_t kControl = 21;
inline constexpr uint8_t kTextInput = 22;
inline constexpr uint8_t kFileRequest = 23;
inline constexpr uint8_t kUploadChunk = 24;
}  // namespace kind

// An incoming binary message split for queueing; owns its payload.
struct inEvent {
  uint8_t kind = 0;
  std::vector<uint8_t> data;
};

}  // namespace remote
