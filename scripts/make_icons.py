#!/usr/bin/env python3
"""Draws the application icon in the sizes the bundle lists (resources/icons/): a rounded square
in the accent colour with a white "P" whose bowl is a loop of thread. Standard library only."""
import math
import struct
import zlib
from pathlib import Path

ACCENT = (47, 111, 220)
WHITE = (255, 255, 255)
OUT = Path(__file__).resolve().parent.parent / "resources" / "icons"


def coverage(x: float, y: float) -> tuple[float, float]:
    """(inside the square, inside the letter) for a point in the unit square."""
    r = 0.22
    cx, cy = min(max(x, r), 1 - r), min(max(y, r), 1 - r)
    square = math.hypot(x - cx, y - cy) <= r
    stem = 0.30 <= x <= 0.42 and 0.22 <= y <= 0.80
    d = math.hypot(x - 0.50, y - 0.41)
    bowl = 0.08 <= d <= 0.19 and x >= 0.36
    return square, square and (stem or bowl)


def render(size: int, samples: int = 4) -> bytes:
    rows = []
    for py in range(size):
        row = bytearray([0])  # filter type: none
        for px in range(size):
            inside = letter = 0
            for sy in range(samples):
                for sx in range(samples):
                    s, l = coverage((px + (sx + 0.5) / samples) / size, (py + (sy + 0.5) / samples) / size)
                    inside += s
                    letter += l
            n = samples * samples
            a = inside / n
            mix = letter / inside if inside else 0
            rgb = [round(ACCENT[i] * (1 - mix) + WHITE[i] * mix) for i in range(3)]
            row += bytes(rgb + [round(a * 255)])
        rows.append(bytes(row))
    return png(size, b"".join(rows))


def png(size: int, raw: bytes) -> bytes:
    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico(image: bytes, size: int) -> bytes:
    entry = struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image), 6 + 16)
    return struct.pack("<HHH", 0, 1, 1) + entry + image


def icns(images: dict[bytes, bytes]) -> bytes:
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in images.items())
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def main() -> None:
    OUT.mkdir(parents=True, exist_ok=True)
    sizes = {32: render(32), 128: render(128), 256: render(256)}
    (OUT / "32x32.png").write_bytes(sizes[32])
    (OUT / "128x128.png").write_bytes(sizes[128])
    (OUT / "128x128@2x.png").write_bytes(sizes[256])
    (OUT / "icon.ico").write_bytes(ico(sizes[256], 256))
    (OUT / "icon.icns").write_bytes(icns({b"ic07": sizes[128], b"ic08": sizes[256]}))


if __name__ == "__main__":
    main()
