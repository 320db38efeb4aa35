// Decoding and painting of a frame's JPEG tiles.
//
// The host's tiles carry 4:2:0 chroma. WebCodecs' ImageDecoder takes a tile apart into its Y, U
// and V planes quickly; the browser's own ways to RGB (drawing the decoded frame, or
// createImageBitmap, which decodes and converts in one) are slow when the page is rendered in
// software, as in a headless browser or on a machine without a usable GPU, mostly for the fresh
// picture-sized buffers they fill every time: for a whole screen they took about a third longer
// than this painter. So the painter converts the planes itself into buffers it keeps from frame
// to frame (scripts/latency compares both ways), and takes the browser's general path for anything
// else: no ImageDecoder, a tile that does not come out as I420, a colour space other than JPEG's
// full-range BT.601.

const canDecodePlanes = typeof ImageDecoder === 'function';

// Buffers of this many tile sizes are kept; a frame rarely has more.
const kKeptSizes = 16;

export class TilePainter {
  constructor(ctx) {
    this.ctx = ctx;
    this.yuv = new Uint8Array(0);
    this.images = new Map(); // "w x h" -> ImageData
    this.painted = { planes: 0, browser: 0 }; // tiles painted by either way
  }

  // Decodes the tiles ({x, y, jpeg}) side by side, then paints them in order. Calls `decoded` once
  // every tile is decoded. A tile that cannot be decoded is left out.
  async paint(tiles, decoded = () => {}) {
    const pictures = await Promise.all(tiles.map((t) => decode(t.jpeg)));
    decoded();
    for (let i = 0; i < tiles.length; i++) {
      const p = pictures[i];
      if (!p) continue;
      try {
        if (p instanceof ImageBitmap) {
          this.ctx.drawImage(p, tiles[i].x, tiles[i].y);
          this.painted.browser++;
        } else {
          this.ctx.putImageData(await this.convert(p), tiles[i].x, tiles[i].y);
          this.painted.planes++;
        }
      } catch {
        // A tile the browser could not copy out stays unpainted; the next change repaints it.
      } finally {
        p.close();
      }
    }
  }

  // The planes of a decoded VideoFrame as RGBA, in buffers that the next tile reuses.
  async convert(frame) {
    const { width: w, height: h } = frame.visibleRect;
    const size = frame.allocationSize();
    if (this.yuv.length < size) this.yuv = new Uint8Array(size);
    const layout = await frame.copyTo(this.yuv);
    const key = `${w}x${h}`;
    let image = this.images.get(key);
    if (!image) {
      if (this.images.size >= kKeptSizes) this.images.clear();
      image = new ImageData(w, h);
      this.images.set(key, image);
    }
    i420ToRgba(this.yuv, layout, w, h, new Uint32Array(image.data.buffer));
    return image;
  }
}

// A VideoFrame with I420 planes, or an ImageBitmap; null when the tile cannot be decoded.
async function decode(jpeg) {
  if (jpeg.length === 0) return null;
  if (canDecodePlanes) {
    const frame = await decodePlanes(jpeg).catch(() => null);
    if (frame) return frame;
  }
  return createImageBitmap(new Blob([jpeg], { type: 'image/jpeg' })).catch(() => null);
}

async function decodePlanes(jpeg) {
  const decoder = new ImageDecoder({ data: jpeg, type: 'image/jpeg',
                                     colorSpaceConversion: 'none' });
  try {
    const { image } = await decoder.decode();
    if (image.format === 'I420' && isJfif(image.colorSpace)) return image;
    image.close();
    return null;
  } finally {
    decoder.close();
  }
}

// JPEG's own colour space (JFIF): BT.601 coefficients over the full 0-255 range. A decoder may
// leave the fields it does not know empty.
function isJfif(cs) {
  const matrixOk = !cs?.matrix || cs.matrix === 'bt470bg' || cs.matrix === 'smpte170m';
  return matrixOk && cs?.fullRange !== false;
}

// Full-range BT.601 YCbCr to RGBA pixels (A << 24 | B << 16 | G << 8 | R: ImageData's R, G, B, A
// bytes on the little-endian machines browsers run on), in 10-bit fixed point: 1436 = 1.402 (Cr
// to red), 352 and 731 = 0.344136 and 0.714136 (Cb and Cr to green), 1815 = 1.772 (Cb to blue).
// Chroma is upsampled as libjpeg's "fancy" upsampling does, by a triangle filter over the nearest
// samples (weights 3/4 and 1/4 in each direction, edges repeated), so that colour edges come out
// as the browser's own decoding draws them. Flat loops with literals: this runs over every
// painted pixel.
export function i420ToRgba(yuv, [py, pu, pv], w, h, out) {
  const cw = (w + 1) >> 1;
  const ch = (h + 1) >> 1;
  // Per output row, each chroma column weighted over the nearer and the farther chroma row (x 4).
  const cbCol = new Int32Array(cw);
  const crCol = new Int32Array(cw);
  for (let y = 0; y < h; y++) {
    const near = y >> 1;
    let far = y & 1 ? near + 1 : near - 1;
    far = far < 0 ? 0 : far >= ch ? ch - 1 : far;
    const uNear = pu.offset + near * pu.stride;
    const uFar = pu.offset + far * pu.stride;
    const vNear = pv.offset + near * pv.stride;
    const vFar = pv.offset + far * pv.stride;
    for (let i = 0; i < cw; i++) {
      cbCol[i] = 3 * yuv[uNear + i] + yuv[uFar + i];
      crCol[i] = 3 * yuv[vNear + i] + yuv[vFar + i];
    }
    const yRow = py.offset + y * py.stride;
    let o = y * w;
    for (let x = 0; x < w; x++) {
      const i = x >> 1;
      const j = x & 1 ? (i + 1 < cw ? i + 1 : i) : i > 0 ? i - 1 : 0;
      const cb = ((3 * cbCol[i] + cbCol[j] + 8) >> 4) - 128;
      const cr = ((3 * crCol[i] + crCol[j] + 8) >> 4) - 128;
      const l = yuv[yRow + x];
      let r = l + ((1436 * cr + 512) >> 10);
      let g = l - ((352 * cb + 731 * cr + 512) >> 10);
      let b = l + ((1815 * cb + 512) >> 10);
      r = r < 0 ? 0 : r > 255 ? 255 : r;
      g = g < 0 ? 0 : g > 255 ? 255 : g;
      b = b < 0 ? 0 : b > 255 ? 255 : b;
      out[o++] = 0xff000000 | (b << 16) | (g << 8) | r;
    }
  }
}
