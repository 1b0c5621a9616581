#!/usr/bin/env python3
"""make_icon.py - draws talvir.ico: a blue rounded square with a white arrow into a tray.

Writes an ICONDIR with 16, 24, 32, 48 and 64 px images, each a 32-bit BGRA
DIB with its AND mask, and a 256 px one compressed as PNG (as Explorer's large
views and high DPI take it), so that the icon needs nothing beyond Python to
make and shows with soft edges at every size. The same script always writes the
same bytes. Run it from anywhere: python3 resources/make_icon.py
"""
import os
import struct
import zlib

SIZES = (16, 24, 32, 48, 64, 256)
# Images this large are stored as PNG; smaller ones as DIBs, which every
# version of Windows reads.
PNG_FROM = 256
SUPERSAMPLE = 4
BLUE = (0x1E, 0x78, 0xC8)
WHITE = (0xFF, 0xFF, 0xFF)


def inside_rounded_square(x, y):
    """The badge: a square of side 1 with corners of radius 0.2 (unit coordinates)."""
    margin, radius = 0.03, 0.2
    lo, hi = margin + radius, 1 - margin - radius
    cx = min(max(x, lo), hi)
    cy = min(max(y, lo), hi)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def inside_glyph(x, y):
    """A downward arrow above an open tray, in unit coordinates (y grows downwards)."""
    shaft = 0.43 <= x <= 0.57 and 0.18 <= y <= 0.50
    head = 0.40 <= y <= 0.64 and abs(x - 0.5) <= (0.64 - y) * 1.1
    tray_bottom = 0.22 <= x <= 0.78 and 0.72 <= y <= 0.81
    tray_sides = (0.22 <= x <= 0.32 or 0.68 <= x <= 0.78) and 0.58 <= y <= 0.81
    return shaft or head or tray_bottom or tray_sides


def render(size):
    """Rows top to bottom of (b, g, r, a) pixels, each averaged over SUPERSAMPLE^2 samples."""
    rows = []
    n = SUPERSAMPLE
    for py in range(size):
        row = []
        for px in range(size):
            badge = glyph = 0
            for sy in range(n):
                for sx in range(n):
                    x = (px + (sx + 0.5) / n) / size
                    y = (py + (sy + 0.5) / n) / size
                    if inside_rounded_square(x, y):
                        badge += 1
                        if inside_glyph(x, y):
                            glyph += 1
            alpha = badge / (n * n)
            mix = glyph / badge if badge else 0.0
            r, g, b = (round(c0 + (c1 - c0) * mix) for c0, c1 in zip(BLUE, WHITE))
            row.append((b, g, r, round(alpha * 255)))
        rows.append(row)
    return rows


def dib(size):
    """BITMAPINFOHEADER (height doubled for the mask), bottom-up BGRA pixels, AND mask."""
    rows = render(size)
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes(channel for pixel in row for channel in pixel) for row in reversed(rows))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for x, pixel in enumerate(row):
            if pixel[3] == 0:  # fully transparent where alpha is not honoured
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + pixels + bytes(mask)


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png(size):
    """An 8-bit RGBA PNG, rows unfiltered, without time or text chunks."""
    rows = render(size)
    raw = b"".join(b"\0" + bytes(channel for b, g, r, a in row for channel in (r, g, b, a)) for row in rows)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) + png_chunk(b"IDAT", zlib.compress(raw, 9)) +
            png_chunk(b"IEND", b""))


def icon():
    images = [png(size) if size >= PNG_FROM else dib(size) for size in SIZES]
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = len(directory) + 16 * len(images)
    entries = b""
    for size, image in zip(SIZES, images):
        side = size if size < 256 else 0  # 0 stands for 256
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    return directory + entries + b"".join(images)


if __name__ == "__main__":
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "talvir.ico")
    with open(path, "wb") as out:
        out.write(icon())
    print(path)
