#!/usr/bin/env python3
"""Draws the Quellix application icon and writes every size the build and the pages use.

Standard library only, so the icons can be regenerated on any machine with Python 3.
The drawing is vector-like: each size is rendered directly (not downscaled) from signed
distance functions, with edge coverage taken from the distance and small sizes supersampled.
Output is deterministic, so `--check` can tell whether the committed files are current.

    python3 tools/icons/make_icons.py           # write the files
    python3 tools/icons/make_icons.py --check   # exit 1 if any file differs
"""

from __future__ import annotations

import argparse
import math
import struct
import sys
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

ICO_SIZES = (16, 24, 32, 48, 64, 256)

# Design in unit coordinates: (0, 0) is the top left corner, (1, 1) the bottom right.
RING_CENTER = (0.5, 0.485)
RING_RADIUS = 0.245
RING_HALF_WIDTH = 0.048
TAIL_START = 0.15  # distance from the ring centre along the tail direction
TAIL_END = 0.35
TAIL_HALF_WIDTH = 0.046
TAIL_GAP = 0.032
DOT_RADIUS = 0.068
CORNER_RADIUS = 0.22

BG_TOP = (0x26, 0x31, 0x52)
BG_BOTTOM = (0x09, 0x0D, 0x17)
GLOW = (0x3F, 0xE0, 0xC5)
RING_FROM = (0x74, 0xF7, 0xDD)
RING_TO = (0x5B, 0x72, 0xFF)
DOT_INNER = (0xFF, 0xC8, 0x5A)
DOT_OUTER = (0xFF, 0x5E, 0x4A)


def _clamp(x: float, lo: float = 0.0, hi: float = 1.0) -> float:
    return lo if x < lo else hi if x > hi else x


def _mix(a: tuple[int, int, int], b: tuple[int, int, int], t: float) -> tuple[float, float, float]:
    return (a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t)


def _rounded_square_sdf(x: float, y: float, margin: float, radius: float) -> float:
    half = 0.5 - margin - radius
    qx = abs(x - 0.5) - half
    qy = abs(y - 0.5) - half
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def _segment_distance(x: float, y: float, ax: float, ay: float, bx: float, by: float) -> float:
    dx, dy = bx - ax, by - ay
    t = _clamp(((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy))
    return math.hypot(x - (ax + dx * t), y - (ay + dy * t))


class _Style:
    """Size-dependent tweaks: tiny icons get bolder strokes and lose the fine details."""

    def __init__(self, size: int) -> None:
        px = 1.0 / size
        self.small = size <= 32
        self.margin = 0.02 if size <= 24 else 0.035
        self.ring_half = max(RING_HALF_WIDTH, 0.85 * px)
        self.tail_half = max(TAIL_HALF_WIDTH, 0.8 * px)
        self.gap = 0.0 if size <= 24 else max(TAIL_GAP, 0.9 * px)
        self.dot = max(DOT_RADIUS, 1.1 * px)
        diag = 1.0 / math.sqrt(2.0)
        cx, cy = RING_CENTER
        self.tail = (cx + TAIL_START * diag, cy + TAIL_START * diag, cx + TAIL_END * diag, cy + TAIL_END * diag)


def _shade(x: float, y: float, aa: float, st: _Style) -> tuple[float, float, float, float]:
    """Premultiplied colour of one sample; `aa` is the sample spacing in unit coordinates."""

    def cover(d: float) -> float:
        return _clamp(0.5 - d / aa)

    bg = cover(_rounded_square_sdf(x, y, st.margin, CORNER_RADIUS))
    if bg <= 0.0:
        return (0.0, 0.0, 0.0, 0.0)

    # Background: vertical-ish gradient with a soft glow behind the ring.
    r, g, b = _mix(BG_TOP, BG_BOTTOM, _clamp(0.25 * x + 0.85 * y - 0.05))
    cx, cy = RING_CENTER
    dist = math.hypot(x - cx, y - cy)
    glow = 0.22 * (1.0 - _clamp(dist / 0.46)) ** 2
    r, g, b = r + (GLOW[0] - r) * glow, g + (GLOW[1] - g) * glow, b + (GLOW[2] - b) * glow
    out = [r * bg, g * bg, b * bg, bg]

    def over(color: tuple[float, float, float], alpha: float) -> None:
        if alpha <= 0.0:
            return
        keep = 1.0 - alpha
        out[0] = color[0] * alpha + out[0] * keep
        out[1] = color[1] * alpha + out[1] * keep
        out[2] = color[2] * alpha + out[2] * keep
        out[3] = alpha + out[3] * keep

    if not st.small:
        # Thin light rim along the top edge, fading out towards the bottom.
        rim_d = _rounded_square_sdf(x, y, st.margin, CORNER_RADIUS)
        rim = cover(abs(rim_d + 0.006) - 0.0035) * 0.22 * _clamp(1.0 - y * 1.6)
        over((255.0, 255.0, 255.0), rim * bg)

    ax, ay, bx, by = st.tail
    tail_d = _segment_distance(x, y, ax, ay, bx, by)
    ring_d = abs(dist - RING_RADIUS) - st.ring_half
    if st.gap > 0.0:
        # Cut the ring where the tail crosses it, so the tail reads as a separate stroke.
        ring_d = max(ring_d, st.tail_half + st.gap - tail_d)
    mark_d = min(ring_d, tail_d - st.tail_half)

    if not st.small:
        # Halo under the mark so it lifts off the background.
        halo = 0.3 * math.exp(-((max(mark_d, 0.0) / 0.03) ** 2))
        over(_mix(RING_FROM, RING_TO, 0.4), halo * bg)

    mark = cover(mark_d)
    over(_mix(RING_FROM, RING_TO, _clamp((x + y - 0.45) / 0.9)), mark * bg)

    dot = cover(dist - st.dot)
    over(_mix(DOT_INNER, DOT_OUTER, _clamp(dist / st.dot) ** 1.5), dot * bg)

    return (out[0], out[1], out[2], out[3])


def render(size: int) -> bytes:
    """Straight-alpha RGBA rows, top to bottom."""
    st = _Style(size)
    ss = 1 if size >= 256 else 2 if size >= 96 else 4
    step = 1.0 / (size * ss)
    inv = 1.0 / (ss * ss)
    pixels = bytearray(size * size * 4)
    i = 0
    for py in range(size):
        for px in range(size):
            acc_r = acc_g = acc_b = acc_a = 0.0
            for sy in range(ss):
                y = (py * ss + sy + 0.5) * step
                for sx in range(ss):
                    r, g, b, a = _shade((px * ss + sx + 0.5) * step, y, step, st)
                    acc_r += r
                    acc_g += g
                    acc_b += b
                    acc_a += a
            a = acc_a * inv
            if a > 0.0:
                scale = inv / a
                pixels[i] = min(255, round(acc_r * scale))
                pixels[i + 1] = min(255, round(acc_g * scale))
                pixels[i + 2] = min(255, round(acc_b * scale))
                pixels[i + 3] = min(255, round(a * 255.0))
            i += 4
    return bytes(pixels)


def _chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xFFFFFFFF)


def encode_png(size: int, rgba: bytes) -> bytes:
    stride = size * 4
    raw = b''.join(b'\x00' + rgba[row * stride : (row + 1) * stride] for row in range(size))
    header = struct.pack('>IIBBBBB', size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA, no interlace
    return (
        b'\x89PNG\r\n\x1a\n'
        + _chunk(b'IHDR', header)
        + _chunk(b'IDAT', zlib.compress(raw, 9))
        + _chunk(b'IEND', b'')
    )


def encode_ico(images: dict[int, bytes]) -> bytes:
    """ICO container holding PNG-compressed entries (supported since Windows Vista)."""
    sizes = sorted(images)
    offset = 6 + 16 * len(sizes)
    directory = struct.pack('<HHH', 0, 1, len(sizes))
    payload = b''
    for size in sizes:
        data = images[size]
        dim = 0 if size >= 256 else size  # 0 stands for 256 in the directory
        directory += struct.pack('<BBBBHHII', dim, dim, 0, 0, 1, 32, len(data), offset + len(payload))
        payload += data
    return directory + payload


def build_outputs() -> dict[Path, bytes]:
    pngs = {size: encode_png(size, render(size)) for size in sorted({512, 128, 32, *ICO_SIZES})}
    ico = encode_ico({size: pngs[size] for size in ICO_SIZES})
    return {
        ROOT / 'config/icons/icon.png': pngs[512],
        ROOT / 'config/icons/32x32.png': pngs[32],
        ROOT / 'config/icons/128x128.png': pngs[128],
        ROOT / 'config/icons/128x128@2x.png': pngs[256],
        ROOT / 'config/icons/icon.ico': ico,
        ROOT / 'web/shared/assets/icon.ico': ico,
        ROOT / 'web/shared/assets/quellix-app-icon.png': pngs[128],
    }


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--check', action='store_true', help='compare with the files on disk instead of writing')
    args = parser.parse_args(argv)

    stale = []
    for path, data in build_outputs().items():
        rel = path.relative_to(ROOT)
        if args.check:
            if not path.is_file() or path.read_bytes() != data:
                stale.append(rel)
            continue
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        print(f'wrote {rel} ({len(data)} bytes)')

    for rel in stale:
        print(f'out of date: {rel}', file=sys.stderr)
    return 1 if stale else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
