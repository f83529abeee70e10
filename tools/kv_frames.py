#!/usr/bin/env python3
"""Accelerator-side coder of compressed header frames and framed deflate units.

Written from the protocol description alone (standard library only), so that the
proxy's codecs are checked against an independent peer.

  kv_frames.py frames-encode OUT IN...      one stream: a "z;%5d;" frame per input file
  kv_frames.py frames-decode IN OUTDIR      inflates a frame stream; OUTDIR/<n> per frame
  kv_frames.py units-encode REF OUT D:FILE...
        framed units: D is the dictionary byte (0 continue the stream, n >= 1 a new
        stream primed with window n of REF; REF "-" for none); ends with a length 0
"""
import ast
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
DICTIONARY_FILE = os.path.join(HERE, "..", "KvClient", "http", "header_dictionary.txt")

WINDOW = 24576
STEP = 16384
OVERLAP_FROM = 40960
MAX_WINDOWS = 63


def header_dictionary():
    parts = []
    with open(DICTIONARY_FILE, encoding="ascii") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("//"):
                continue
            parts.append(ast.literal_eval(line))
    return "".join(parts).encode("latin-1")


def windows(length):
    """Dictionary windows (offset, length) of a reference page."""
    out = []
    start, rest = 0, length
    while rest > 0 and len(out) < MAX_WINDOWS:
        if rest <= WINDOW:
            out.append((start, rest))
            break
        out.append((start, WINDOW))
        if len(out) == MAX_WINDOWS:
            break
        if rest >= OVERLAP_FROM:
            start += STEP
            rest -= STEP
        else:
            out.append((length - WINDOW, WINDOW))
            break
    return out


def frames_encode(out_path, inputs):
    comp = zlib.compressobj(6, zlib.DEFLATED, 15, 8, zlib.Z_DEFAULT_STRATEGY, zdict=header_dictionary())
    stream = bytearray()
    for path in inputs:
        with open(path, "rb") as f:
            data = comp.compress(f.read()) + comp.flush(zlib.Z_SYNC_FLUSH)
        if len(data) > 99999:
            raise SystemExit("frame too long")
        stream += b"z;%5d;" % len(data) + data
    with open(out_path, "wb") as f:
        f.write(stream)


def frames_decode(in_path, out_dir):
    with open(in_path, "rb") as f:
        stream = f.read()
    decomp = zlib.decompressobj(15, zdict=header_dictionary())
    pos, n = 0, 0
    while pos < len(stream):
        prefix = stream[pos:pos + 8]
        if len(prefix) < 8 or prefix[:2] != b"z;" or prefix[7:8] != b";":
            raise SystemExit("bad frame prefix at %d" % pos)
        length = int(prefix[2:7].decode("ascii").strip())
        data = stream[pos + 8:pos + 8 + length]
        with open(os.path.join(out_dir, str(n)), "wb") as f:
            f.write(decomp.decompress(data))
        pos += 8 + length
        n += 1
    print(n)


def units_encode(ref_path, out_path, specs):
    ref = b""
    if ref_path != "-":
        with open(ref_path, "rb") as f:
            ref = f.read()
    wins = windows(len(ref))
    comp = zlib.compressobj(9)
    out = bytearray()
    for spec in specs:
        d_text, path = spec.split(":", 1)
        d = int(d_text)
        with open(path, "rb") as f:
            data = f.read()
        if d != 0:
            off, length = wins[d - 1]
            comp = zlib.compressobj(9, zlib.DEFLATED, 15, 9, zlib.Z_DEFAULT_STRATEGY, zdict=ref[off:off + length])
        body = comp.compress(data) + comp.flush(zlib.Z_SYNC_FLUSH)
        unit_length = len(body) + 3
        if unit_length > 0xFFFF:
            raise SystemExit("unit too long")
        out += struct.pack("<HB", unit_length, d) + body
    out += b"\0\0"
    with open(out_path, "wb") as f:
        f.write(out)


def main(argv):
    if len(argv) >= 3 and argv[1] == "frames-encode":
        frames_encode(argv[2], argv[3:])
    elif len(argv) == 4 and argv[1] == "frames-decode":
        frames_decode(argv[2], argv[3])
    elif len(argv) >= 4 and argv[1] == "units-encode":
        units_encode(argv[2], argv[3], argv[4:])
    elif len(argv) == 2 and argv[1] == "dictionary-size":
        print(len(header_dictionary()))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
