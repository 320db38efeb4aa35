// The host channel as the viewer speaks it: every binary message is one WebSocket message whose
// first byte is its kind; integers are little-endian.
export const Kind = {
  Info: 1, Frame: 2, Clipboard: 3, Pong: 5, FileReply: 6, DownloadChunk: 7,
  FrameAck: 16, Mouse: 17, Key: 18, Ping: 19, ClipboardSet: 20, Control: 21, TextInput: 22,
  FileRequest: 23, UploadChunk: 24,
};

export const MouseAction = { Move: 0, Press: 1, Release: 2, Wheel: 3, HWheel: 4 };

const utf8 = new TextEncoder();
const fromUtf8 = new TextDecoder();

function withPayload(kind, payload) {
  const m = new Uint8Array(1 + payload.length);
  m[0] = kind;
  m.set(payload, 1);
  return m;
}

export const text = (kind, s) => withPayload(kind, utf8.encode(s));
export const jsonMessage = (kind, obj) => text(kind, JSON.stringify(obj));
export const decodeText = (u8) => fromUtf8.decode(u8.subarray(1));

export function frameAck(seq) {
  const m = new Uint8Array(5);
  m[0] = Kind.FrameAck;
  new DataView(m.buffer).setUint32(1, seq >>> 0, true);
  return m;
}

export function mouse(action, button, x, y, wheel = 0) {
  const m = new Uint8Array(13);
  const v = new DataView(m.buffer);
  m[0] = Kind.Mouse;
  m[1] = action;
  m[2] = button;
  v.setInt32(3, x, true);
  v.setInt32(7, y, true);
  v.setInt16(11, Math.max(-32768, Math.min(32767, Math.round(wheel))), true);
  return m;
}

export function key(pressed, scan, extended) {
  const m = new Uint8Array(7);
  const v = new DataView(m.buffer);
  m[0] = Kind.Key;
  m[1] = pressed ? 1 : 0;
  v.setUint16(2, scan, true);
  m[4] = extended ? 1 : 0;
  v.setUint16(5, 0, true);
  return m;
}

export function uploadChunk(id, bytes) {
  const m = new Uint8Array(5 + bytes.length);
  m[0] = Kind.UploadChunk;
  new DataView(m.buffer).setUint32(1, id >>> 0, true);
  m.set(bytes, 5);
  return m;
}

export function ping(payload) {
  return withPayload(Kind.Ping, payload);
}

// Splits a frame message into its header and tiles (views into `u8`, nothing copied). A record
// that runs past the end of the message ends the list.
export function parseFrame(u8) {
  const v = new DataView(u8.buffer, u8.byteOffset, u8.byteLength);
  if (u8.length < 11) return null;
  const frame = { seq: v.getUint32(1, true), width: v.getUint16(5, true),
                  height: v.getUint16(7, true), tiles: [] };
  const count = v.getUint16(9, true);
  let off = 11;
  for (let i = 0; i < count && off + 12 <= u8.length; i++) {
    const len = v.getUint32(off + 8, true);
    if (off + 12 + len > u8.length) break;
    frame.tiles.push({ x: v.getUint16(off, true), y: v.getUint16(off + 2, true),
                       w: v.getUint16(off + 4, true), h: v.getUint16(off + 6, true),
                       jpeg: u8.subarray(off + 12, off + 12 + len) });
    off += 12 + len;
  }
  return frame;
}

// A download chunk: transfer id and data.
export function parseChunk(u8) {
  if (u8.length < 5) return null;
  return { id: new DataView(u8.buffer, u8.byteOffset).getUint32(1, true), data: u8.subarray(5) };
}
