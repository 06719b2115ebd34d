#!/usr/bin/env python3
"""Draws the wizard's bitmaps as 24-bit BMP files: the logo (36 x 36), the
copy icon (16 x 16) and the program icon (32 x 32). White is the mask
colour, so nothing that must stay visible is pure white. Run it again after
changing a drawing; the BMP files are kept in the repository."""
import os
import struct

WHITE = (255, 255, 255)
BLUE = (0x1f, 0x5f, 0xa8)
LIGHT = (0xd8, 0xe6, 0xf5)
DARK = (0x23, 0x2b, 0x36)
ORANGE = (0xf0, 0x8a, 0x24)


def write_bmp(path, pixels):
    height = len(pixels)
    width = len(pixels[0])
    row_size = (width * 3 + 3) & ~3
    data = bytearray()
    for row in reversed(pixels):  # bottom-up rows
        line = bytearray()
        for r, g, b in row:
            line += bytes((b, g, r))
        line += b"\0" * (row_size - len(line))
        data += line
    header = struct.pack("<2sIHHI", b"BM", 54 + len(data), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + data)


def canvas(size):
    return [[WHITE] * size for _ in range(size)]


def disc(img, cx, cy, r, colour):
    for y in range(len(img)):
        for x in range(len(img[0])):
            if (x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2 <= r * r:
                img[y][x] = colour


def rect(img, x0, y0, x1, y1, colour):
    for y in range(y0, y1):
        for x in range(x0, x1):
            img[y][x] = colour


def logo(size):
    # A blue disc with a light "V" and an orange spark: the support tool's mark.
    img = canvas(size)
    c = size / 2
    disc(img, c, c, size / 2 - 1, BLUE)
    s = size / 36
    for y in range(int(9 * s), int(27 * s)):
        t = (y - 9 * s) / (18 * s)
        half = (1 - t) * 9 * s
        for dx in (-half, half):
            x = int(c + dx)
            for w in range(-int(2 * s), int(2 * s) + 1):
                if 0 <= x + w < size:
                    img[y][x + w] = LIGHT
    disc(img, c + 9 * s, c - 9 * s, 3.5 * s, ORANGE)
    return img


def copy_icon():
    # Two overlapping sheets.
    img = canvas(16)
    rect(img, 1, 1, 11, 12, DARK)
    rect(img, 2, 2, 10, 11, LIGHT)
    rect(img, 5, 4, 15, 15, DARK)
    rect(img, 6, 5, 14, 14, (0xfe, 0xfe, 0xfe))
    for y in (7, 9, 11):
        rect(img, 7, y, 13, y + 1, BLUE)
    return img


here = os.path.dirname(os.path.abspath(__file__))
write_bmp(os.path.join(here, "logo.bmp"), logo(36))
write_bmp(os.path.join(here, "copy.bmp"), copy_icon())
write_bmp(os.path.join(here, "program_icon.bmp"), logo(32))
