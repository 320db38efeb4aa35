/*
 * Converts between the channel's raw bytes and plain structs, in both directions. viewMessage
 * splits a message into kind and payload; the decoders take that payload and either check a
 * minimum length and read fixed offsets, or parse a JSON object and read its members one by one,
 * returning at the first failure. Most outgoing messages grow from withKind, which places the kind
 * byte before anything is appended. Frame messages differ: their header and tile records are
 * written in place into a buffer the caller has already sized.
 */
#include "remote/protocol/protocol.h"

#include <algorithm>

#include "base/json.h"

namespace remote {
namespace {

// Action 1, button 1, x 4, y 4 and wheel 2 bytes add up to 12.
constexpr size_t kMousePayload = 12;
// Pressed 1, scan code 2, extended 1 and further value 2 bytes add up to 6.
constexpr size_t kKeyPayload = 6;
constexpr size_t kAckPayload = 4;

base::Error tooShort() {
  return base::Error("too short");
}

base::Error wrongType(std::string_view member) {
  return base::Error("does not decode: " + std::string(member) + " has the wrong type");
}

// Reserves room for the kind byte as well, so appending exactly payloadSize bytes afterwards does
// not reallocate.
Message withKind(uint8_t k, size_t payloadSize) {
  Message m;
  m.reserve(1 + payloadSize);
  m.push_back(k);
  return m;
}

Message kindAndBytes(uint8_t k, const uint8_t* data, size_t n) {
  Message m = withKind(k, n);
  m.insert(m.end(), data, data + n);
  return m;
}

// Borrows the bytes without copying, so the view must not outlive them.
std::string_view asText(Bytes b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace

base::Result<MessageView> viewMessage(Bytes msg) {
  // Must come before msg[0] and subspan(1), which both need at least one byte. A message of one
  // byte passes and yields an empty payload.
  if (msg.empty()) return tooShort();
  return MessageView{msg[0], msg.subspan(1)};
}

std::optional<uint32_t> frameNumber(Bytes msg) {
  auto view = viewMessage(msg);
  // The kind byte is already split off here, so a frame message needs five bytes in total to carry
  // its number.
  if (!view || view->kind != kind::kFrame || view->payload.size() < sizeof(uint32_t)) {
    return std::nullopt;
  }
  return le::get32(view->payload.data());
}

base::Result<uint32_t> decodeFrameAck(Bytes payload) {
  if (payload.size() < kAckPayload) return tooShort();
  return le::get32(payload.data());
}

base::Result<MouseEvent> decodeMouse(Bytes payload) {
  if (payload.size() < kMousePayload) return tooShort();
  const uint8_t* p = payload.data();
  MouseEvent ev;
  ev.action = p[0];
  // The result is always 0, 1 or 2; a sent 4 becomes 1.
  ev.button = uint8_t(p[1] % 3);
  // Read unsigned, then converted to signed: fe ff ff ff is 0xfffffffe and becomes -2.
  ev.x = int32_t(le::get32(p + 2));
  ev.y = int32_t(le::get32(p + 6));
  ev.wheel = int16_t(le::get16(p + 10));
  return ev;
}

base::Result<KeyEvent> decodeKey(Bytes payload) {
  if (payload.size() < kKeyPayload) return tooShort();
  const uint8_t* p = payload.data();
  KeyEvent ev;
  // Any value other than 1 counts as a release, so 2 does not press the key.
  ev.pressed = p[0] == 1;
  ev.scan = le::get16(p + 1);
  ev.extended = p[3] == 1;
  ev.extra = le::get16(p + 4);
  return ev;
}

base::Result<ControlMsg> decodeControl(Bytes payload) {
  auto obj = base::json::parseObject(asText(payload));
  if (!obj) return obj.error();
  ControlMsg c;
  if (!base::json::readString(*obj, "cmd", c.cmd)) return wrongType("cmd");
  if (!base::json::readInt64(*obj, "value", c.value)) return wrongType("value");
  if (!base::json::readInt64(*obj, "w", c.w)) return wrongType("w");
  if (!base::json::readInt64(*obj, "h", c.h)) return wrongType("h");
  return c;
}

base::Result<UploadChunk> decodeUploadChunk(Bytes payload) {
  if (payload.size() < kChunkHeaderSize) return tooShort();
  // A payload of exactly four bytes is valid and gives an empty chunk.
  return UploadChunk{le::get32(payload.data()), payload.subspan(kChunkHeaderSize)};
}

base::Result<FileReq> decodeFileReq(Bytes payload) {
  auto obj = base::json::parseObject(asText(payload));
  if (!obj) return obj.error();
  FileReq r;
  namespace js = base::json;
  if (!js::readString(*obj, "op", r.op)) return wrongType("op");
  // Only the id is limited to 32 unsigned bits. The sizes below are signed, so a negative one
  // decodes and its range is left to the caller.
  if (!js::readUint32(*obj, "id", r.id)) return wrongType("id");
  if (!js::readString(*obj, "path", r.path)) return wrongType("path");
  if (!js::readString(*obj, "dir", r.dir)) return wrongType("dir");
  if (!js::readString(*obj, "name", r.name)) return wrongType("name");
  if (!js::readInt64(*obj, "size", r.size)) return wrongType("size");
  if (!js::readInt64(*obj, "bytes", r.bytes)) return wrongType("bytes");
  return r;
}

base::Result<SessionText> decodeSessionText(std::string_view text) {
  auto obj = base::json::parseObject(text);
  if (!obj) return obj.error();
  SessionText s;
  if (!base::json::readString(*obj, "type", s.type)) return wrongType("type");
  if (!base::json::readString(*obj, "technician", s.technician)) return wrongType("technician");
  return s;
}

std::string infoJson(const Info& info) {
  base::json::Record r;
  // Set before the loop so that the member is present even without monitors.
  r["monitors"] = base::json::Record::array();
  for (const auto& m : info.monitors) r["monitors"].push_back(toJson(m));
  r["selected"] = info.selected;
  r["width"] = info.width;
  r["height"] = info.height;
  r["desktop"] = "Default";
  // Filled in at this point because the members go out in the order they are assigned, between
  // desktop and original.
  if (!info.modes.empty()) {
    r["modes"] = base::json::Record::array();
    for (const auto& m : info.modes) r["modes"].push_back(toJson(m));
  }
  r["original"] = toJson(info.original);
  r["changed"] = false;
  return base::json::compact(r);
}

Message makeInfo(const Info& info) {
  std::string json = infoJson(info);
  return kindAndBytes(kind::kInfo, reinterpret_cast<const uint8_t*>(json.data()), json.size());
}

Message makeClipboard(std::string_view text) {
  size_t n = std::min(text.size(), kMaxClipboardText);
  return kindAndBytes(kind::kClipboard, reinterpret_cast<const uint8_t*>(text.data()), n);
}

Message makePong(Bytes pingPayload) {
  return kindAndBytes(kind::kPong, pingPayload.data(), pingPayload.size());
}

Message makeFileReply(std::string_view json) {
  return kindAndBytes(kind::kFileReply, reinterpret_cast<const uint8_t*>(json.data()), json.size());
}

Message makeDownloadChunk(uint32_t id, Bytes data) {
  Message m = withKind(kind::kDownloadChunk, kChunkHeaderSize + data.size());
  // Low byte first: id 0x01020304 is appended as 4, 3, 2, 1.
  m.insert(m.end(), {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8),
                     static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 24)});
  m.insert(m.end(), data.begin(), data.end());
  return m;
}

// `out` must have room for kFrameHeaderSize bytes: kind 1, number 4, then width, height and tile
// count at 2 each, 11 in all.
void writeFrameHeader(uint8_t* out, uint32_t number, int w, int h, size_t tiles) {
  out[0] = kind::kFrame;
  le::put32(out + 1, number);
  le::put16(out + 5, uint16_t(w));
  le::put16(out + 7, uint16_t(h));
  le::put16(out + 9, uint16_t(tiles));
}

// Four 16-bit fields and a 32-bit length fill the 12 bytes of kTileRecordSize; the length is the
// one field kept at full width.
void writeTileRecord(uint8_t* out, int x, int y, int w, int h, uint32_t length) {
  le::put16(out, uint16_t(x));
  le::put16(out + 2, uint16_t(y));
  le::put16(out + 4, uint16_t(w));
  le::put16(out + 6, uint16_t(h));
  le::put32(out + 8, length);
}

}  // namespace remote
