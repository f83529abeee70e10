#!/usr/bin/env python3
"""Source images for the JPEG 2000 peer corpus: smooth gradients plus a little
noise, as binary PGM/PPM (8, 12 and 16 bits) and one planar raw file with
sub-sampled chroma. Standard library only; deterministic.

usage: make_images.py OUTDIR [--small]
  --small  only the images of the committed corpus
"""
import math
import os
import sys

# name, width, height, channels, maxval
LARGE = {"g128x96", "c64x48", "c127x95"}
IMAGES = [
    ("g17x13", 17, 13, 1, 255),
    ("g33x25", 33, 25, 1, 255),
    ("g40x5", 40, 5, 1, 255),
    ("g64x64", 64, 64, 1, 255),
    ("g128x96", 128, 96, 1, 255),
    ("c24x17", 24, 17, 3, 255),
    ("c64x48", 64, 48, 3, 255),
    ("c127x95", 127, 95, 3, 255),
    ("g12b33x25", 33, 25, 1, 4095),
    ("g16b33x25", 33, 25, 1, 65535),
]


class Noise:
    """A small linear congruential generator, so that images never change."""

    def __init__(self, seed):
        self.state = seed & 0xFFFFFFFF

    def next(self, spread):
        self.state = (self.state * 1103515245 + 12345) & 0x7FFFFFFF
        return (self.state >> 8) % (2 * spread + 1) - spread


def sample(x, y, w, h, c, maxval, noise):
    fx = x / max(w - 1, 1)
    fy = y / max(h - 1, 1)
    base = 0.5 + 0.35 * math.sin(2.1 * fx + 1.3 * fy + c) + 0.15 * (fx - fy)
    v = int(base * maxval) + noise.next(max(1, maxval // 40))
    return min(max(v, 0), maxval)


def write_pnm(path, w, h, channels, maxval, seed):
    noise = Noise(seed)
    out = bytearray()
    for y in range(h):
        for x in range(w):
            for c in range(channels):
                v = sample(x, y, w, h, c, maxval, noise)
                if maxval > 255:
                    out += v.to_bytes(2, "big")
                else:
                    out.append(v)
    magic = "P5" if channels == 1 else "P6"
    with open(path, "wb") as f:
        f.write(f"{magic}\n{w} {h}\n{maxval}\n".encode("ascii"))
        f.write(out)


def write_raw_subsampled(path, w, h, seed):
    """Three 8-bit planes: full-size luma, chroma sub-sampled 2x2 (planar, as the
    raw input of opj_compress -F expects)."""
    noise = Noise(seed)
    out = bytearray()
    for c, (dx, dy) in enumerate([(1, 1), (2, 2), (2, 2)]):
        cw, ch = (w + dx - 1) // dx, (h + dy - 1) // dy
        for y in range(ch):
            for x in range(cw):
                out.append(sample(x, y, cw, ch, c, 255, noise))
    with open(path, "wb") as f:
        f.write(out)


def main():
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    small = "--small" in sys.argv[2:]
    for i, (name, w, h, ch, maxval) in enumerate(IMAGES):
        if small and name in LARGE:
            continue
        ext = "pgm" if ch == 1 else "ppm"
        write_pnm(os.path.join(outdir, f"{name}.{ext}"), w, h, ch, maxval, 1000 + i)
    write_raw_subsampled(os.path.join(outdir, "s32x24.raw"), 32, 24, 77)


if __name__ == "__main__":
    main()
