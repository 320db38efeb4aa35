// The host channel's envelope: every binary message is one WebSocket message whose first byte is
// its kind; multi-byte integers in payloads are little-endian.
//
// Decoders take the payload (the bytes after the kind byte) and report malformed input as an
// error value: "too short" when the payload is shorter than its layout, "does not decode: ..."
// for JSON that is not an object of the expected member types. Callers ignore such messages
// without a reply. Builders return one finished buffer, kind byte first, ready for an outgoing
// queue. Everything here is stateless and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/budget.h"
#include "base/error.h"
#include "remote/platform/platform.h"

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

// Size limits of the channel, in bytes.
inline constexpr size_t kMaxIncomingMessage = 8 * 1024 * 1024;  // larger ends the connection
inline constexpr size_t kMaxClipboardText = 4 * 1024 * 1024;    // payload of kind 3
inline constexpr size_t kMaxDownloadChunk = 64 * 1024;          // file bytes of one kind 7

// Fixed parts of the frame message (kind 2): the header, then one record per tile, each followed
// by its JPEG bytes.
inline constexpr size_t kFrameHeaderSize = 11;
inline constexpr size_t kTileRecordSize = 12;
// Transfer id in front of the file bytes of kinds 7 and 24.
inline constexpr size_t kChunkHeaderSize = 4;

// An incoming binary message split for queueing; owns its payload. Movable, not copyable.
struct InEvent {
  InEvent() = default;
  InEvent(uint8_t k, std::vector<uint8_t> d, base::ByteBudget::Lease h = {})
      : kind(k), data(std::move(d)), held(std::move(h)) {}

  uint8_t kind = 0;
  std::vector<uint8_t> data;
  base::ByteBudget::Lease held;  // its share of the session's bytes in flight, if it has one
};

using Bytes = std::span<const uint8_t>;

// Little-endian field access. The caller guarantees the bytes are there.
namespace le {
inline uint16_t get16(const uint8_t* p) {
  return uint16_t(p[0] | (p[1] << 8));
}
inline uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
}  // namespace le

// A whole binary message seen as kind and payload, without copying: `payload` points into the
// message and lives as long as it does.
struct MessageView {
  uint8_t kind = 0;
  Bytes payload;
};
// "too short" for an empty message, which has no kind. The reader copies the payload only once
// the message's share of the budget is taken.
[[nodiscard]] base::Result<MessageView> viewMessage(Bytes msg);

// The number of a finished frame message (kind 2), read from its header; nullopt for a message
// of any other kind or one too short to carry the number.
[[nodiscard]] std::optional<uint32_t> frameNumber(Bytes msg);

// --- viewer to host ---

// Kind 16: the acknowledged frame number (bytes 0-3; further bytes ignored).
[[nodiscard]] base::Result<uint32_t> decodeFrameAck(Bytes payload);
// Kind 17: action, button (taken modulo 3), x, y, wheel; at least 12 bytes, further ignored.
[[nodiscard]] base::Result<MouseEvent> decodeMouse(Bytes payload);
// Kind 18: pressed (1 = down), scan code, extended (1 = E0), further value; at least 6 bytes.
[[nodiscard]] base::Result<KeyEvent> decodeKey(Bytes payload);

// Kind 21: a control object. Members match without regard to letter case; missing ones stay
// empty or zero; unknown ones are ignored. `cmd` is compared exactly by the caller.
struct ControlMsg {
  std::string cmd;
  int64_t value = 0;
  int64_t w = 0;
  int64_t h = 0;
  bool operator==(const ControlMsg&) const = default;
};
[[nodiscard]] base::Result<ControlMsg> decodeControl(Bytes payload);

// Kind 24: the transfer id and the file bytes after it (which may be empty). `data` points into
// `payload` and lives as long as it does.
struct UploadChunk {
  uint32_t id = 0;
  Bytes data;
};
[[nodiscard]] base::Result<UploadChunk> decodeUploadChunk(Bytes payload);

// Kind 23: one file request. Members match without regard to letter case; missing ones stay
// empty or zero. An `id` that is negative, fractional or above 2^32-1, or a string where a number
// belongs, does not decode.
struct FileReq {
  std::string op;
  uint32_t id = 0;
  std::string path;
  std::string dir;
  std::string name;
  int64_t size = 0;
  int64_t bytes = 0;
};
[[nodiscard]] base::Result<FileReq> decodeFileReq(Bytes payload);

// The JSON text message of the far end: a technician joined when `type` is exactly "session".
// Any text that is not a JSON object with string members does not decode.
struct SessionText {
  std::string type;
  std::string technician;
  bool joined() const { return type == "session"; }
};
[[nodiscard]] base::Result<SessionText> decodeSessionText(std::string_view text);

// --- host to viewer ---

// The display information object (payload of kind 1), members in this order on the wire:
// monitors, selected, width, height, desktop ("Default"), modes (left out when empty),
// original, changed (always false on this host).
struct Info {
  std::vector<Monitor> monitors;
  int selected = 0;
  int width = 0;  // of the captured picture, in pixels
  int height = 0;
  std::vector<Mode> modes;
  Mode original;
};
std::string infoJson(const Info& info);

Message makeInfo(const Info& info);
// Kind 3. Texts longer than kMaxClipboardText are cut to that many bytes.
Message makeClipboard(std::string_view text);
// Kind 5: the ping's payload echoed byte for byte.
Message makePong(Bytes pingPayload);
// Kind 6: the reply object's JSON text.
Message makeFileReply(std::string_view json);
// Kind 7: transfer id, then the file bytes (the caller keeps them within kMaxDownloadChunk).
// Built by appending, so the bytes are written once instead of being zeroed first.
Message makeDownloadChunk(uint32_t id, Bytes data);

// Kind 2 pieces, for the frame encoder that fills a buffer of known size. Sizes and coordinates
// go out as their low 16 bits.
void writeFrameHeader(uint8_t* out, uint32_t number, int w, int h, size_t tiles);
void writeTileRecord(uint8_t* out, int x, int y, int w, int h, uint32_t length);

}  // namespace remote
