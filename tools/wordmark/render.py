#!/usr/bin/env python3
"""Renders the Quorvane wordmark: white lettering on transparent, 267 x 64 pixels, 8-bit RGBA PNG.

    tools/wordmark/render.py [out.png]   (default: agent/cmd/velkor/window/assets/wordmark.png)

Uses only the Python standard library and the system's cairo (reached through ctypes), which the
GTK window pulls in anyway. The PNG is committed; run this again only to change the lettering.
"""
import ctypes
import ctypes.util
import os
import struct
import sys
import zlib

WIDTH, HEIGHT = 267, 64
TEXT = b"Quorvane"
FAMILY = b"DejaVu Sans"
MARGIN_X, MARGIN_Y = 6, 10

CAIRO_FORMAT_ARGB32 = 0
CAIRO_FONT_SLANT_NORMAL = 0
CAIRO_FONT_WEIGHT_BOLD = 1


class TextExtents(ctypes.Structure):
    _fields_ = [(n, ctypes.c_double) for n in
                ("x_bearing", "y_bearing", "width", "height", "x_advance", "y_advance")]


def load_cairo():
    name = ctypes.util.find_library("cairo") or "libcairo.so.2"
    c = ctypes.CDLL(name)
    c.cairo_image_surface_create.restype = ctypes.c_void_p
    c.cairo_image_surface_create.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int]
    c.cairo_create.restype = ctypes.c_void_p
    c.cairo_create.argtypes = [ctypes.c_void_p]
    c.cairo_select_font_face.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_int]
    c.cairo_set_font_size.argtypes = [ctypes.c_void_p, ctypes.c_double]
    c.cairo_text_extents.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(TextExtents)]
    c.cairo_set_source_rgba.argtypes = [ctypes.c_void_p] + [ctypes.c_double] * 4
    c.cairo_move_to.argtypes = [ctypes.c_void_p, ctypes.c_double, ctypes.c_double]
    c.cairo_show_text.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    c.cairo_surface_flush.argtypes = [ctypes.c_void_p]
    c.cairo_image_surface_get_data.restype = ctypes.POINTER(ctypes.c_ubyte)
    c.cairo_image_surface_get_data.argtypes = [ctypes.c_void_p]
    c.cairo_image_surface_get_stride.argtypes = [ctypes.c_void_p]
    c.cairo_destroy.argtypes = [ctypes.c_void_p]
    c.cairo_surface_destroy.argtypes = [ctypes.c_void_p]
    return c


def render(c):
    surface = c.cairo_image_surface_create(CAIRO_FORMAT_ARGB32, WIDTH, HEIGHT)
    cr = c.cairo_create(surface)
    c.cairo_select_font_face(cr, FAMILY, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD)
    # Largest size whose ink fits inside the margins.
    ext = TextExtents()
    c.cairo_set_font_size(cr, 100.0)
    c.cairo_text_extents(cr, TEXT, ctypes.byref(ext))
    size = 100.0 * min((WIDTH - 2 * MARGIN_X) / ext.width, (HEIGHT - 2 * MARGIN_Y) / ext.height)
    c.cairo_set_font_size(cr, size)
    c.cairo_text_extents(cr, TEXT, ctypes.byref(ext))
    x = (WIDTH - ext.width) / 2 - ext.x_bearing
    y = (HEIGHT - ext.height) / 2 - ext.y_bearing
    c.cairo_set_source_rgba(cr, 1.0, 1.0, 1.0, 1.0)
    c.cairo_move_to(cr, round(x), round(y))
    c.cairo_show_text(cr, TEXT)
    c.cairo_surface_flush(surface)
    data = c.cairo_image_surface_get_data(surface)
    stride = c.cairo_image_surface_get_stride(surface)
    rows = []
    for y in range(HEIGHT):
        row = bytearray()
        for x in range(WIDTH):
            # Native-endian premultiplied ARGB32; the lettering is white, so un-premultiplying
            # gives white wherever there is any coverage.
            b, g, r, a = (data[y * stride + 4 * x + i] for i in range(4))
            if a:
                r, g, b = (min(255, (v * 255 + a // 2) // a) for v in (r, g, b))
            row += bytes((r, g, b, a))
        rows.append(bytes(row))
    c.cairo_destroy(cr)
    c.cairo_surface_destroy(surface)
    return rows


def png(rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    raw = b"".join(b"\x00" + r for r in rows)
    ihdr = struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) +
            chunk(b"IEND", b""))


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        root, "agent", "cmd", "velkor", "assets", "wordmark.png")
    with open(out, "wb") as f:
        f.write(png(render(load_cairo())))


if __name__ == "__main__":
    main()
