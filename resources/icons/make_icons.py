#!/usr/bin/env python3
"""Draws the four device icons and writes them, with the C++ arrays the
server serves them from.

The icons are a white eighth note on a rounded blue-to-teal square. Each
file is padded to the byte count clients have always seen for it (a PNG
tEXt chunk, a JPEG comment segment), so the sizes stay fixed whatever the
encoder produces.

Needs python3 and cjpeg (Debian: libjpeg-turbo-progs). Run from anywhere:
    python3 resources/icons/make_icons.py
It rewrites resources/icons/{sm,lrg}.{png,jpg} and media/icon_data.cpp.
"""
import math
import os
import struct
import subprocess
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))

# name, pixel size, format, exact byte count
ICONS = [
    ("sm.png", 16, "png", 2068, "kSmallPng"),
    ("lrg.png", 32, "png", 3997, "kLargePng"),
    ("sm.jpg", 16, "jpg", 948, "kSmallJpeg"),
    ("lrg.jpg", 32, "jpg", 1554, "kLargeJpeg"),
]

TOP = (30, 90, 200)
BOTTOM = (20, 170, 160)
NOTE = (255, 255, 255)
SUPERSAMPLE = 6


def inside_rounded_square(x, y, margin=0.03, radius=0.2):
    lo, hi = margin, 1.0 - margin
    if x < lo or x > hi or y < lo or y > hi:
        return False
    cx = min(max(x, lo + radius), hi - radius)
    cy = min(max(y, lo + radius), hi - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def inside_note(x, y):
    # Head: an ellipse tilted up to the right.
    angle = math.radians(-20)
    dx, dy = x - 0.40, y - 0.70
    rx = dx * math.cos(angle) - dy * math.sin(angle)
    ry = dx * math.sin(angle) + dy * math.cos(angle)
    if (rx / 0.15) ** 2 + (ry / 0.105) ** 2 <= 1.0:
        return True
    # Stem on the head's right side.
    if 0.485 <= x <= 0.55 and 0.20 <= y <= 0.68:
        return True
    # Flag: a band falling from the stem's top to the right.
    if 0.55 <= x <= 0.76:
        t = (x - 0.55) / 0.21
        top = 0.20 + 0.16 * t
        if top <= y <= top + 0.10:
            return True
    return False


def render(size):
    """RGBA rows, each a list of (r, g, b, a)."""
    rows = []
    n = SUPERSAMPLE
    for py in range(size):
        row = []
        for px in range(size):
            cover = note = 0
            for sy in range(n):
                for sx in range(n):
                    x = (px + (sx + 0.5) / n) / size
                    y = (py + (sy + 0.5) / n) / size
                    if inside_rounded_square(x, y):
                        cover += 1
                        if inside_note(x, y):
                            note += 1
            total = n * n
            t = py / max(size - 1, 1)
            bg = [TOP[i] + (BOTTOM[i] - TOP[i]) * t for i in range(3)]
            if cover:
                f = note / cover
                rgb = tuple(int(round(bg[i] * (1 - f) + NOTE[i] * f)) for i in range(3))
            else:
                rgb = (0, 0, 0)
            row.append(rgb + (int(round(255 * cover / total)),))
        rows.append(row)
    return rows


def png_chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def make_png(rows, target):
    size = len(rows)
    raw = b"".join(b"\x00" + bytes(c for px in row for c in px) for row in rows)
    head = b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
    idat = png_chunk(b"IDAT", zlib.compress(raw, 9))
    tail = png_chunk(b"IEND", b"")
    keyword = b"Comment\x00"
    room = target - len(head) - len(idat) - len(tail) - 12 - len(keyword)
    if room < 0:
        raise SystemExit("PNG of %d px does not fit in %d bytes" % (size, target))
    text = (b"Lumo Streaming Server " * (room // 22 + 1))[:room]
    out = head + idat + png_chunk(b"tEXt", keyword + text) + tail
    assert len(out) == target
    return out


def make_jpeg(rows, target):
    size = len(rows)
    # Flatten onto white: JPEG has no transparency.
    pixels = bytearray()
    for row in rows:
        for r, g, b, a in row:
            for c in (r, g, b):
                pixels.append(int(round((c * a + 255 * (255 - a)) / 255)))
    ppm = b"P6\n%d %d\n255\n" % (size, size) + bytes(pixels)
    with tempfile.NamedTemporaryFile(suffix=".ppm") as f:
        f.write(ppm)
        f.flush()
        jpeg = subprocess.run(["cjpeg", "-quality", "92", "-optimize", f.name],
                              check=True, capture_output=True).stdout
    assert jpeg[:2] == b"\xff\xd8"
    room = target - len(jpeg) - 4
    if room < 0:
        raise SystemExit("JPEG of %d px does not fit in %d bytes" % (size, target))
    comment = (b"Lumo Streaming Server " * (room // 22 + 1))[:room]
    out = jpeg[:2] + b"\xff\xfe" + struct.pack(">H", room + 2) + comment + jpeg[2:]
    assert len(out) == target
    return out


def c_array(name, data):
    lines = []
    for i in range(0, len(data), 16):
        lines.append("    " + ", ".join("0x%02x" % b for b in data[i:i + 16]) + ",")
    return ("const std::array<std::uint8_t, %d> %s = {\n" % (len(data), name)
            + "\n".join(lines) + "\n};\n")


def main():
    arrays = []
    for name, size, kind, target, symbol in ICONS:
        rows = render(size)
        data = make_png(rows, target) if kind == "png" else make_jpeg(rows, target)
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(data)
        arrays.append(c_array(symbol, data))
    source = ("// Generated by resources/icons/make_icons.py from the icon artwork; do not\n"
              "// edit by hand.\n"
              "// clang-format off\n"
              "#include \"media/icon_data.h\"\n\n"
              "namespace media::icons {\n\n" + "\n".join(arrays) + "\n}  // namespace media::icons\n")
    with open(os.path.join(ROOT, "media", "icon_data.cpp"), "w") as f:
        f.write(source)


if __name__ == "__main__":
    main()
