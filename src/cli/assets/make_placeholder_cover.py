#!/usr/bin/env python3
"""Writes embedded/images/placeholder_tool_cover.png, the cover image that init gives new apps.

A 266x266 RGBA picture: a rounded slate tile with a lighter circle, transparent outside the
rounded corners. Standard library only; run it again only to change the picture.
"""
import pathlib
import struct
import zlib

SIZE = 266
RADIUS = 28  # corner rounding of the tile


def inside_rounded_square(x, y):
    cx = min(max(x, RADIUS), SIZE - 1 - RADIUS)
    cy = min(max(y, RADIUS), SIZE - 1 - RADIUS)
    return (x - cx) ** 2 + (y - cy) ** 2 <= RADIUS ** 2


def pixel(x, y):
    if not inside_rounded_square(x, y):
        return (0, 0, 0, 0)
    centre = SIZE / 2 - 0.5
    if (x - centre) ** 2 + (y - centre) ** 2 <= 60 ** 2:
        return (203, 213, 225, 255)
    return (71, 85, 105, 255)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def main():
    rows = bytearray()
    for y in range(SIZE):
        rows.append(0)  # filter: none
        for x in range(SIZE):
            rows.extend(pixel(x, y))
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    png += chunk(b"IEND", b"")
    out = pathlib.Path(__file__).parent / "embedded" / "images" / "placeholder_tool_cover.png"
    out.write_bytes(png)


if __name__ == "__main__":
    main()
