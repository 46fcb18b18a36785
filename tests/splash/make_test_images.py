#!/usr/bin/env python3
"""Writes the splash images of the tests into the directory given as the argument.

The PNGs are written chunk by chunk here, so that each one holds exactly what a test
relies on (no gamma or colour-profile chunks a decoder might apply) and so that the
invalid ones can be made at all:

  quads.png       201 x 101, RGB: four opaque quadrants of distinct colours
  alpha.png       100 x 60, RGBA: left half opaque, right half fully transparent
  zero_width.png  a well-formed file (valid CRCs) whose header says width 0
  damaged.png     quads.png cut off in the middle of its image data
  not_png.bmp     a small Windows bitmap: a real image, but no PNG
"""
import os
import struct
import sys
import zlib

# Colours as (red, green, blue); the tests hold the same table.
QUADRANTS = {
    "top_left": (200, 30, 40),
    "top_right": (20, 180, 60),
    "bottom_left": (30, 60, 220),
    "bottom_right": (240, 220, 10),
}
QUADS_SIZE = (201, 101)
# Quadrant boundaries: columns below 100 are left, rows below 50 are top.
QUADS_SPLIT = (100, 50)
ALPHA_SIZE = (100, 60)
ALPHA_OPAQUE = (230, 120, 20)
ALPHA_HIDDEN = (0, 255, 0)  # the colour under alpha 0; must never be seen


def chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data +
            struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


def png(width, height, colour_type, rows):
    header = struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0)
    raw = b"".join(b"\x00" + row for row in rows)  # filter type 0 on every row
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def quads():
    width, height = QUADS_SIZE
    rows = []
    for y in range(height):
        row = bytearray()
        for x in range(width):
            name = ("top_" if y < QUADS_SPLIT[1] else "bottom_") + \
                   ("left" if x < QUADS_SPLIT[0] else "right")
            row += bytes(QUADRANTS[name])
        rows.append(bytes(row))
    return png(width, height, 2, rows)


def alpha():
    width, height = ALPHA_SIZE
    row = bytearray()
    for x in range(width):
        row += bytes(ALPHA_OPAQUE) + b"\xff" if x < width // 2 else bytes(ALPHA_HIDDEN) + b"\x00"
    return png(width, height, 6, [bytes(row)] * height)


def zero_width():
    # Ten rows of nothing but their filter byte, as a width of 0 implies.
    return png(0, 10, 2, [b""] * 10)


def damaged():
    whole = quads()
    idat = whole.index(b"IDAT")
    length = struct.unpack(">I", whole[idat - 4:idat])[0]
    return whole[:idat + 4 + length // 2]


def not_png():
    # 2 x 2 pixels, 24 bits, bottom-up rows padded to 4 bytes.
    pixels = (b"\x00\x00\xff\x00\xff\x00" + b"\x00\x00") * 2
    info = struct.pack("<IiiHHIIiiII", 40, 2, 2, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    header = struct.pack("<2sIHHI", b"BM", 14 + len(info) + len(pixels), 0, 0, 14 + len(info))
    return header + info + pixels


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, make in [("quads.png", quads), ("alpha.png", alpha), ("zero_width.png", zero_width),
                       ("damaged.png", damaged), ("not_png.bmp", not_png)]:
        with open(os.path.join(out, name), "wb") as f:
            f.write(make())


if __name__ == "__main__":
    main()
