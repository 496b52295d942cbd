#!/usr/bin/env python3
"""Reads rectangles of an Xvfb frame buffer (the XWD file that -fbdir keeps up to date).

  screen_pixels.py FB stats X Y W H
      the mean and the largest of each channel in the rectangle: "mean R G B max R G B"
  screen_pixels.py FB drawn LIMIT X Y W H [X Y W H ...]
      waits up to LIMIT seconds until each rectangle holds a pixel that is not black and prints, for each,
      the seconds from the start until it did ("none" when it did not); exits 1 when one never did
  screen_pixels.py FB brightness X Y W H
      the mean brightness of the rectangle (the mean of its three channels' means)
  screen_pixels.py FB dims-below LIMIT REFERENCE FACTOR X Y W H
      waits up to LIMIT seconds until the rectangle's mean brightness is at most FACTOR of REFERENCE and
      prints the seconds it took, the last mean and its ratio to REFERENCE; exits 1 when it did not
  screen_pixels.py FB shows LIMIT RRGGBB STEP X Y W H [X Y W H ...]
      waits up to LIMIT seconds until every point of a grid over the first rectangle (every STEP pixels,
      starting STEP/2 in) that lies outside the other rectangles has exactly the colour RRGGBB; prints the
      seconds it took and how many of how many points did not, with the first few of them; exits 1 when
      it did not
  screen_pixels.py FB unpainted SECONDS INTERVAL STEP BLOCK X Y W H [X Y W H ...]
      for SECONDS, every INTERVAL seconds, looks at a grid over the first rectangle (every STEP pixels)
      outside the others for an unpainted box: BLOCK x BLOCK neighbouring points all exactly black; prints
      how many frames were looked at and which held one, with the first and the last, and the longest
      run of frames in a row that held one; exits 1 when that run reached RUN (an optional last argument
      RUN=N; 1 when not given)
  screen_pixels.py FB mean-moves LIMIT CHANNEL FROM DELTA X Y W H
      waits up to LIMIT seconds until the rectangle's mean of CHANNEL (0 red, 1 green, 2 blue) has moved
      from FROM by DELTA (up when DELTA is positive, down when negative); prints the seconds it took and the
      means; exits 1 when it did not
"""
import struct
import sys
import time


def read_screen(path):
    with open(path, "rb") as f:
        data = f.read()
    fields = struct.unpack(">25I", data[:100])
    header_size, width, height = fields[0], fields[4], fields[5]
    byte_order, bits_per_pixel, bytes_per_line, ncolors = fields[7], fields[11], fields[12], fields[19]
    if bits_per_pixel != 32:
        raise SystemExit(f"screen_pixels: {bits_per_pixel} bits per pixel are not read")
    return data, header_size + 12 * ncolors, width, height, bytes_per_line, byte_order


def pixels(screen, x, y, w, h):
    data, start, width, height, stride, byte_order = screen
    for row in range(max(y, 0), min(y + h, height)):
        base = start + row * stride
        for col in range(max(x, 0), min(x + w, width)):
            b0, b1, b2, b3 = data[base + 4 * col : base + 4 * col + 4]
            # LSB first: blue, green, red, unused; MSB first the other way round.
            yield (b2, b1, b0) if byte_order == 0 else (b1, b2, b3)


def stats(screen, rect):
    seen = list(pixels(screen, *rect))
    if not seen:
        return None
    mean = [sum(p[i] for p in seen) / len(seen) for i in range(3)]
    top = [max(p[i] for p in seen) for i in range(3)]
    return mean, top


def brightness(screen, rect):
    found = stats(screen, rect)
    return sum(found[0]) / 3 if found else 0.0


def main(argv):
    number = lambda v: int(float(v)) if v.lstrip("-").replace(".", "", 1).isdigit() else 0
    path, command, rest = argv[1], argv[2], [number(v) for v in argv[3:]]
    if command == "stats":
        found = stats(read_screen(path), rest[:4])
        if found is None:
            return 1
        mean, top = found
        print("mean %.1f %.1f %.1f max %d %d %d" % (*mean, *top))
        return 0
    if command == "drawn":
        limit, rects = float(argv[3]), [tuple(rest[i : i + 4]) for i in range(1, len(rest), 4)]
        start = time.monotonic()
        when = [None] * len(rects)
        while True:
            screen = read_screen(path)
            now = time.monotonic() - start
            for i, rect in enumerate(rects):
                if when[i] is None and any(max(p) > 0 for p in pixels(screen, *rect)):
                    when[i] = now
            if all(w is not None for w in when) or now >= limit:
                break
            time.sleep(0.02)
        print(" ".join("none" if w is None else "%.2f" % w for w in when))
        return 0 if all(w is not None for w in when) else 1
    if command == "brightness":
        print("%.1f" % brightness(read_screen(path), rest[:4]))
        return 0
    if command == "dims-below":
        limit, reference, factor = float(argv[3]), float(argv[4]), float(argv[5])
        rect = tuple(int(v) for v in argv[6:10])
        start = time.monotonic()
        while True:
            now, level = time.monotonic() - start, brightness(read_screen(path), rect)
            if level <= factor * reference or now >= limit:
                break
            time.sleep(0.02)
        ratio = level / reference if reference > 0 else float("inf")
        print("%.2f s, mean %.1f -> %.1f (ratio %.2f)" % (now, reference, level, ratio))
        return 0 if level <= factor * reference else 1
    if command == "shows":
        limit, step = float(argv[3]), int(argv[5])
        colour = tuple(int(argv[4][i : i + 2], 16) for i in (0, 2, 4))
        area, *excluded = [tuple(rest[i : i + 4]) for i in range(3, len(rest), 4)]
        inside = lambda r, x, y: r[0] <= x < r[0] + r[2] and r[1] <= y < r[1] + r[3]
        points = [
            (x, y)
            for y in range(area[1] + step // 2, area[1] + area[3], step)
            for x in range(area[0] + step // 2, area[0] + area[2], step)
            if not any(inside(r, x, y) for r in excluded)
        ]
        start = time.monotonic()
        while True:
            screen, now = read_screen(path), time.monotonic() - start
            wrong = [(x, y, p) for x, y in points for p in pixels(screen, x, y, 1, 1) if p != colour]
            if not wrong or now >= limit:
                break
            time.sleep(0.02)
        print("%.2f s, %d of %d points differ %s" % (now, len(wrong), len(points), wrong[:4]))
        return 0 if not wrong else 1
    if command == "unpainted":
        seconds, interval = float(argv[3]), float(argv[4])
        step, block = int(argv[5]), int(argv[6])
        args = [v for v in argv[11:] if not v.startswith("RUN=")]
        run_limit = int(next((v[4:] for v in argv[11:] if v.startswith("RUN=")), "1"))
        x0, y0, w, h = (int(v) for v in argv[7:11])
        excluded = [tuple(int(v) for v in args[i : i + 4]) for i in range(0, len(args), 4)]
        outside = lambda x, y: not any(r[0] <= x < r[0] + r[2] and r[1] <= y < r[1] + r[3] for r in excluded)
        xs, ys = range(x0 + step // 2, x0 + w, step), range(y0 + step // 2, y0 + h, step)
        start, frames, held, run, longest = time.monotonic(), 0, [], 0, 0
        while time.monotonic() - start < seconds:
            at = time.monotonic() - start
            screen = read_screen(path)
            black = [[outside(x, y) and max(next(pixels(screen, x, y, 1, 1), (1, 1, 1))) == 0 for x in xs] for y in ys]
            # Runs of black points down each column, then BLOCK columns side by side each with a run of BLOCK.
            runs = [[0] * len(xs) for _ in ys]
            found = None
            for j in range(len(ys)):
                for i in range(len(xs)):
                    runs[j][i] = (runs[j - 1][i] + 1 if j > 0 else 1) if black[j][i] else 0
                side = 0
                for i in range(len(xs)):
                    side = side + 1 if runs[j][i] >= block else 0
                    if side >= block and found is None:
                        found = (xs[i - block + 1], ys[j - block + 1])
            frames += 1
            run = run + 1 if found is not None else 0
            longest = max(longest, run)
            if found is not None:
                held.append((at, found))
            time.sleep(max(0.0, interval - (time.monotonic() - start - at)))
        first = "" if not held else ", the first at %.2f s at %d,%d" % (held[0][0], *held[0][1])
        if len(held) > 1:
            first += ", the last at %.2f s at %d,%d" % (held[-1][0], *held[-1][1])
        print("%d frames, %d with an unpainted box%s; at most %d in a row" % (frames, len(held), first, longest))
        return 1 if longest >= run_limit else 0
    if command == "mean-moves":
        limit, channel, first, delta = float(argv[3]), int(argv[4]), float(argv[5]), float(argv[6])
        rect = tuple(int(v) for v in argv[7:11])
        mean = lambda: (stats(read_screen(path), rect) or ([0.0] * 3, None))[0][channel]
        start = time.monotonic()
        while True:
            now, level = time.monotonic() - start, mean()
            moved = level - first >= delta if delta > 0 else level - first <= delta
            if moved or now >= limit:
                break
            time.sleep(0.02)
        print("%.2f s, mean %.1f -> %.1f" % (now, first, level))
        return 0 if moved else 1
    raise SystemExit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
