#!/usr/bin/env python3
"""Writes a small PNG image (a 32x32 colour gradient) to the path given, for trying /write and
/file by hand: made here, with Python's standard library alone.

    python3 scripts/sample_png.py picture.png
"""
import struct
import sys
import zlib

SIZE = 32


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def image():
    # Each row starts with filter type 0 (none), then red across, green down, blue fixed.
    rows = b"".join(
        b"\0" + b"".join(bytes((x * 255 // (SIZE - 1), y * 255 // (SIZE - 1), 160)) for x in range(SIZE))
        for y in range(SIZE))
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 2, 0, 0, 0)  # 8-bit RGB, no interlace
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9))
            + chunk(b"IEND", b""))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: sample_png.py OUT.png")
    with open(sys.argv[1], "wb") as f:
        f.write(image())


if __name__ == "__main__":
    main()
