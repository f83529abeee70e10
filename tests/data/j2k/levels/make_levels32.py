#!/usr/bin/env python3
"""A code-stream with 32 decomposition levels, rewritten from a peer code-stream of a
32x32 image with 5 levels (one tile, one layer, LRCP, SOP markers; unquantised or
with expounded step sizes): below
level 5 such an image has only a 1x1 low band, so the levels 6 to 32 hold no samples
and their packets are empty; the image is the same.

usage: make_levels32.py IN.j2k OUT.j2k
"""
import struct
import sys

SOC, SIZ, COD, QCD, SOT, SOD, SOP, EOC = 0xFF4F, 0xFF51, 0xFF52, 0xFF5C, 0xFF90, 0xFF93, 0xFF91, 0xFFD9
LEVELS = 32


def u16(b, i):
    return struct.unpack_from(">H", b, i)[0]


def segment(marker, body):
    return struct.pack(">HH", marker, len(body) + 2) + body


def main():
    src = open(sys.argv[1], "rb").read()
    assert u16(src, 0) == SOC
    i, main_out = 2, bytearray(struct.pack(">H", SOC))
    levels = None
    while u16(src, i) != SOT:
        marker, length = u16(src, i), u16(src, i + 2)
        body = bytearray(src[i + 4:i + 2 + length])
        if marker == SIZ:
            assert struct.unpack_from(">II", body, 2) == (32, 32), "needs a 32x32 image"
        if marker == COD:
            assert body[0] & 2, "needs SOP markers"
            assert body[1] == 0 and u16(body, 2) == 1, "needs LRCP and one layer"
            levels = body[5]
            assert levels == 5, "needs 5 levels"
            body[5] = LEVELS
        if marker == QCD:
            # One byte a band unquantised, two with expounded step sizes.
            width = {0: 1, 2: 2}[body[0] & 0x1F]
            bands = [body[1 + k:1 + k + width] for k in range(0, len(body) - 1, width)]
            assert len(bands) == 1 + 3 * levels
            # Low band first, then HL, LH, HH of each level from the deepest.
            body = bytes([body[0]]) + b"".join(bands[:1] + bands[1:4] * (LEVELS - levels) + bands[1:])
        main_out += segment(marker, bytes(body))
        i += 2 + length
    _, _, isot, psot, tpsot, tnsot = struct.unpack_from(">HHHIBB", src, i)
    assert (isot, tpsot) == (0, 0) and tnsot in (0, 1), "needs one tile-part"
    end = i + psot if psot else len(src) - 2
    j = i + 12
    assert u16(src, j) == SOD, "needs a bare tile-part header"
    data = src[j + 2:end]
    # Packets by their SOP markers (a packet's bytes cannot hold 0xFF91).
    starts = [k for k in range(len(data) - 1) if data[k] == 0xFF and data[k + 1] == 0x91]
    assert starts and starts[0] == 0 and len(starts) == levels + 1
    packets = [data[a + 6:b] for a, b in zip(starts, starts[1:] + [len(data)])]
    # Resolution 0, the empty resolutions of levels 32 to 6, then levels 5 to 1.
    packets = packets[:1] + [b"\x00"] * (LEVELS - levels) + packets[1:]
    body = b"".join(struct.pack(">HHHH", SOP, 4, n, 0)[:6] + p for n, p in enumerate(packets))
    tile = struct.pack(">HHHIBB", SOT, 10, 0, 12 + 2 + len(body), 0, 1) + struct.pack(">H", SOD) + body
    open(sys.argv[2], "wb").write(bytes(main_out) + tile + struct.pack(">H", EOC))


main()
