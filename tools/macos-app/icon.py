#!/usr/bin/env python3
"""Makes the app's icon, an .icns file, from the Quorvane wordmark:

    tools/macos-app/icon.py OUT.icns

The wordmark's lettering (tools/wordmark/render.py: its text, face and white colour) is drawn
centred on the window's header band colour, in the rounded square every macOS 11 app icon has,
once per pixel size the Finder and the Dock ask for, so that even the 1024-pixel image is sharp
rather than the 267-pixel PNG scaled up. Drawn with the system's cairo through ctypes, as
render.py does; no other tool needed.

An .icns file is "icns", its total length (big-endian 32 bits), then one entry per image: a
four-letter type, the entry's length including these 8 bytes, and a PNG.
"""
import ctypes
import os
import struct
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "wordmark"))
import render  # noqa: E402  (the wordmark's lettering and the cairo binding)

BAND = 0x0F172A    # the window's header band (view_model.h kColorBand), behind the wordmark there
ACCENT = 0x1E3A8A  # the accent line below the band (kColorAccent)

# (type, pixels): the types iconutil writes for a full icon set, PNG in every one.
TYPES = [("icp4", 16), ("icp5", 32), ("ic11", 32), ("ic12", 64), ("ic07", 128), ("ic13", 256),
         ("ic08", 256), ("ic14", 512), ("ic09", 512), ("ic10", 1024)]


def rgb(c, value, alpha=1.0):
    return [((value >> s) & 0xFF) / 255.0 for s in (16, 8, 0)] + [alpha]


def draw(c, size, path):
    c.cairo_surface_write_to_png.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    c.cairo_rectangle.argtypes = [ctypes.c_void_p] + [ctypes.c_double] * 4
    c.cairo_arc.argtypes = [ctypes.c_void_p] + [ctypes.c_double] * 5
    c.cairo_new_path.argtypes = [ctypes.c_void_p]
    c.cairo_close_path.argtypes = [ctypes.c_void_p]
    c.cairo_fill.argtypes = [ctypes.c_void_p]
    surface = c.cairo_image_surface_create(render.CAIRO_FORMAT_ARGB32, size, size)
    cr = c.cairo_create(surface)
    # Apple's grid: an 824-unit square with 185-unit corners, centred in 1024 units.
    unit = size / 1024.0
    x0, side, radius = 100 * unit, 824 * unit, 185 * unit
    pi = 3.141592653589793
    c.cairo_new_path(cr)
    c.cairo_arc(cr, x0 + side - radius, x0 + radius, radius, -pi / 2, 0)
    c.cairo_arc(cr, x0 + side - radius, x0 + side - radius, radius, 0, pi / 2)
    c.cairo_arc(cr, x0 + radius, x0 + side - radius, radius, pi / 2, pi)
    c.cairo_arc(cr, x0 + radius, x0 + radius, radius, pi, 3 * pi / 2)
    c.cairo_close_path(cr)
    c.cairo_set_source_rgba(cr, *rgb(c, BAND))
    c.cairo_fill(cr)

    # The lettering across 80 % of the square, as large as fits, centred; the accent line under it.
    c.cairo_select_font_face(cr, render.FAMILY, render.CAIRO_FONT_SLANT_NORMAL,
                             render.CAIRO_FONT_WEIGHT_BOLD)
    ext = render.TextExtents()
    c.cairo_set_font_size(cr, 100.0)
    c.cairo_text_extents(cr, render.TEXT, ctypes.byref(ext))
    font = 100.0 * (0.8 * side) / ext.width
    c.cairo_set_font_size(cr, font)
    c.cairo_text_extents(cr, render.TEXT, ctypes.byref(ext))
    x = x0 + (side - ext.width) / 2 - ext.x_bearing
    y = x0 + (side - ext.height) / 2 - ext.y_bearing
    c.cairo_set_source_rgba(cr, 1.0, 1.0, 1.0, 1.0)
    c.cairo_move_to(cr, x, y)
    c.cairo_show_text(cr, render.TEXT)
    line = max(1.0, 24 * unit)
    c.cairo_rectangle(cr, x0 + 0.1 * side, y + ext.height * 0.35, 0.8 * side, line)
    c.cairo_set_source_rgba(cr, *rgb(c, ACCENT))
    c.cairo_fill(cr)

    c.cairo_surface_flush(surface)
    if c.cairo_surface_write_to_png(surface, path.encode()) != 0:
        raise SystemExit(f"icon: cairo could not write {path}")
    c.cairo_destroy(cr)
    c.cairo_surface_destroy(surface)


def icns(entries):
    body = b"".join(kind.encode("ascii") + struct.pack(">I", 8 + len(data)) + data
                    for kind, data in entries)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    c = render.load_cairo()
    pngs = {}
    with tempfile.TemporaryDirectory() as tmp:
        for size in sorted({s for _, s in TYPES}):
            path = os.path.join(tmp, f"{size}.png")
            draw(c, size, path)
            with open(path, "rb") as f:
                pngs[size] = f.read()
    out = sys.argv[1]
    with open(out + ".tmp", "wb") as f:
        f.write(icns([(kind, pngs[size]) for kind, size in TYPES]))
    os.replace(out + ".tmp", out)


if __name__ == "__main__":
    main()
