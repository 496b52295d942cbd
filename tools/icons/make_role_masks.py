#!/usr/bin/env python3
"""Draws the two role masks (carry, mid) that the role glyphs paint through: white shapes on transparency.

Standard library only and deterministic, like make_icons.py.

    python3 tools/icons/make_role_masks.py
"""

from __future__ import annotations

import struct
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
OUT = ROOT / "web/main/roles/assets"
SIZE = 96
SAMPLES = 4

# Polygons in unit coordinates; a point is covered when it lies inside any of them.
CARRY = [
    # blade, from the tip at the top right down to the guard
    [(0.84, 0.10), (0.90, 0.16), (0.42, 0.64), (0.36, 0.58)],
    # cross guard
    [(0.22, 0.54), (0.28, 0.48), (0.52, 0.72), (0.46, 0.78)],
    # grip and pommel
    [(0.30, 0.64), (0.36, 0.70), (0.18, 0.88), (0.12, 0.82)],
]
MID = [
    # the lane across the map, bottom left to top right
    [(0.12, 0.80), (0.80, 0.12), (0.88, 0.20), (0.20, 0.88)],
    # the two bases as corner blocks
    [(0.08, 0.62), (0.16, 0.62), (0.16, 0.84), (0.38, 0.84), (0.38, 0.92), (0.08, 0.92)],
    [(0.62, 0.08), (0.92, 0.08), (0.92, 0.38), (0.84, 0.38), (0.84, 0.16), (0.62, 0.16)],
]


def inside(poly: list[tuple[float, float]], x: float, y: float) -> bool:
    hit = False
    j = len(poly) - 1
    for i, (xi, yi) in enumerate(poly):
        xj, yj = poly[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            hit = not hit
        j = i
    return hit


def render(shapes: list[list[tuple[float, float]]]) -> bytes:
    rows = []
    for py in range(SIZE):
        row = bytearray([0])
        for px in range(SIZE):
            covered = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) / SIZE
                    y = (py + (sy + 0.5) / SAMPLES) / SIZE
                    covered += any(inside(p, x, y) for p in shapes)
            row += bytes((255, 255, 255, round(255 * covered / SAMPLES**2)))
        rows.append(bytes(row))
    return b"".join(rows)


def png(pixels: bytes) -> bytes:
    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(pixels, 9)) + chunk(b"IEND", b"")


def main() -> None:
    OUT.mkdir(parents=True, exist_ok=True)
    (OUT / "role-carry-mask.png").write_bytes(png(render(CARRY)))
    (OUT / "role-mid-mask.png").write_bytes(png(render(MID)))


if __name__ == "__main__":
    main()
