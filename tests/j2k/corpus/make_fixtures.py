#!/usr/bin/env python3
"""Fixtures for the JPEG 2000 corpus, rewritten from peer code-streams with the
standard library alone: packet headers moved into PPT and PPM marker segments,
tile-parts interleaved across tiles, truncations and single-byte patches.

usage: make_fixtures.py OUTDIR SMALL
Reads OUTDIR/<source>.j2k, writes OUTDIR/<fixture>.j2k and prints one line per
fixture: name, kind (fixture: decodes exactly as its source; damaged), source,
what was done.
"""
import random
import struct
import sys

SOC, SOT, SOD, EOC = 0xFF4F, 0xFF90, 0xFF93, 0xFFD9
SOP, EPH, PPM, PPT, TLM, PLT = 0xFF91, 0xFF92, 0xFF60, 0xFF61, 0xFF55, 0xFF58


def u16(b, i):
    return struct.unpack_from(">H", b, i)[0]


def segments(b, i, stop):
    """Marker segments from i up to (not including) the marker `stop`."""
    out = []
    while u16(b, i) != stop:
        m = u16(b, i)
        length = u16(b, i + 2)
        out.append((m, bytes(b[i:i + 2 + length])))
        i += 2 + length
    return out, i


def parse(b):
    assert u16(b, 0) == SOC
    main, i = segments(b, 2, SOT)
    parts = []
    while i + 2 <= len(b) and u16(b, i) == SOT:
        _, _, isot, psot, tpsot, tnsot = struct.unpack_from(">HHHIBB", b, i)
        end = i + psot if psot else len(b) - 2
        header, j = segments(b, i + 12, SOD)
        parts.append({"tile": isot, "tp": tpsot, "tn": tnsot, "header": header,
                      "data": bytes(b[j + 2:end])})
        i = end
    return main, parts


def build(main, parts):
    out = bytearray(struct.pack(">H", SOC))
    for _, seg in main:
        out += seg
    for p in parts:
        header = b"".join(seg for _, seg in p["header"])
        psot = 12 + len(header) + 2 + len(p["data"])
        out += struct.pack(">HHHIBB", SOT, 10, p["tile"], psot, p["tp"], p["tn"])
        out += header + struct.pack(">H", SOD) + p["data"]
    out += struct.pack(">H", EOC)
    return bytes(out)


def split_packets(data):
    """Packets of a tile-part written with SOP and EPH: (sop segment, header, body)."""
    packets = []
    i = 0
    while i < len(data):
        assert u16(data, i) == SOP, "expected SOP"
        sop = data[i:i + 6]
        eph = data.find(b"\xff\x92", i + 6)
        assert eph >= 0
        nxt = data.find(b"\xff\x91", eph + 2)
        if nxt < 0:
            nxt = len(data)
        packets.append((sop, data[i + 6:eph + 2], data[eph + 2:nxt]))
        i = nxt
    return packets


def drop(segs, markers):
    return [(m, s) for m, s in segs if m not in markers]


def to_ppt(main, parts):
    new_parts = []
    zppt = {}  # Zppt counts on across the tile-parts of one tile
    for p in parts:
        packets = split_packets(p["data"])
        headers = b"".join(h for _, h, _ in packets)
        header = drop(p["header"], (PLT,))
        for k in range(0, max(len(headers), 1), 60):
            chunk = headers[k:k + 60]
            z = zppt.get(p["tile"], 0)
            zppt[p["tile"]] = z + 1
            header.append((PPT, struct.pack(">HHB", PPT, 3 + len(chunk), z) + chunk))
        q = dict(p)
        q["header"] = header
        q["data"] = b"".join(s + body for s, _, body in packets)
        new_parts.append(q)
    return drop(main, (TLM,)), new_parts


def to_ppm(main, parts):
    stream = bytearray()
    pieces = []  # PPM payloads, never splitting an Nppm field
    new_parts = []
    for p in parts:
        packets = split_packets(p["data"])
        headers = b"".join(h for _, h, _ in packets)
        pieces.append(struct.pack(">I", len(headers)))
        for k in range(0, len(headers), 45):
            pieces.append(headers[k:k + 45])
        q = dict(p)
        q["header"] = drop(p["header"], (PLT,))
        q["data"] = b"".join(s + body for s, _, body in packets)
        new_parts.append(q)
    segs = []
    z = 0
    for k in range(0, len(pieces), 3):
        payload = b"".join(pieces[k:k + 3])
        segs.append((PPM, struct.pack(">HHB", PPM, 3 + len(payload), z) + payload))
        z += 1
    return drop(main, (TLM,)) + segs, new_parts


def interleave(main, parts):
    order = sorted(parts, key=lambda p: (p["tp"], p["tile"]))
    return drop(main, (TLM,)), order


def main():
    outdir, small = sys.argv[1], sys.argv[2] == "1"

    def read(name):
        with open(f"{outdir}/{name}.j2k", "rb") as f:
            return f.read()

    def write(name, data, kind, source, how):
        with open(f"{outdir}/{name}.j2k", "wb") as f:
            f.write(data)
        print(f"{name}\t{kind}\t{source}\t{how}")

    for src in ["sop_eph_g33", "sop_eph_tiles_c24", "tileparts_l_c24", "cb_sop_eph_g33"]:
        m, p = parse(read(src))
        write(f"ppt_{src}", build(*to_ppt(m, p)), "fixture", src, "packet headers moved into PPT")
        write(f"ppm_{src}", build(*to_ppm(m, p)), "fixture", src, "packet headers moved into PPM")
    for src in ["tileparts_r_g33", "tileparts_c_c24", "tileparts_l_c24"]:
        m, p = parse(read(src))
        write(f"interleaved_{src}", build(*interleave(m, p)), "fixture", src,
              "tile-parts interleaved across tiles")

    rng = random.Random(2024)
    for src in ["lossless_g33", "sop_eph_g33", "tiles_g33", "lossless_c24"]:
        b = read(src)
        for label, cut in [("header", 20), ("40pc", len(b) * 4 // 10), ("70pc", len(b) * 7 // 10),
                           ("noeoc", len(b) - 2)]:
            write(f"cut_{label}_{src}", b[:cut], "damaged", src, f"truncated to {cut} bytes")
    for src in ["lossless_c24", "modes63_g33"]:
        b = read(src)
        m, _ = parse(b)
        main_len = 2 + sum(len(s) for _, s in m)
        spots = [("siz", 8, 0x7F), ("cod", main_len - 8, 0x44)]
        for k in range(3 if small else 12):
            spots.append((f"data{k}", rng.randrange(main_len + 14, len(b) - 2), rng.randrange(256)))
        spots.append(("ff", (main_len + len(b)) // 2, 0xFF))
        for label, pos, value in spots:
            patched = bytearray(b)
            patched[pos] = value if patched[pos] != value else value ^ 0x5A
            write(f"patch_{label}_{src}", bytes(patched), "damaged", src, f"byte {pos} set to {patched[pos]:#04x}")


if __name__ == "__main__":
    main()
