#!/usr/bin/python3
"""Independent side of the movie tests (Debian's python3-yaswfp and PIL).

    swfpeer.py make OUT.swf          an uncompressed movie: background, a colour-mapped
                                     lossless bitmap, a JPEG bitmap, a JPEG bitmap with
                                     alpha, shapes (solid and bitmap fills), placement
    swfpeer.py check OUT.swf SRC.swf [--jpeg-may-be-missing]
                                     OUT parsed by yaswfp: valid header and length, the
                                     same tags as SRC, bitmaps equal to SRC's (lossless
                                     exactly, JPEG within a small error, alpha unchanged)
Exit status 0 when made or matching; 1 with the reason on stderr otherwise.
"""
import io
import struct
import sys
import zlib

from PIL import Image
from yaswfp import swfparser


class Bits:
    def __init__(self):
        self.bits = []

    def u(self, n, v):
        self.bits += [(v >> (n - 1 - i)) & 1 for i in range(n)]

    def s(self, n, v):
        self.u(n, v & ((1 << n) - 1))

    def bytes(self):
        b = self.bits + [0] * (-len(self.bits) % 8)
        return bytes(int("".join(map(str, b[i:i + 8])), 2) for i in range(0, len(b), 8))


def rect(xmax, ymax, nbits=16):
    b = Bits()
    b.u(5, nbits)
    for v in (0, xmax, 0, ymax):
        b.s(nbits, v)
    return b.bytes()


def tag(code, body):
    if len(body) < 63 and code not in (20, 21, 35, 36):
        return struct.pack("<H", code << 6 | len(body)) + body
    return struct.pack("<HI", code << 6 | 63, len(body)) + body


def shape(shape_id, w, h, fill):
    """DefineShape of a w x h pixel rectangle with one fill style."""
    tw, th = w * 20, h * 20
    body = struct.pack("<H", shape_id) + rect(tw, th) + b"\x01" + fill + b"\x00"
    b = Bits()
    b.u(4, 1)               # fill bits
    b.u(4, 0)               # line bits
    b.u(6, 0b000011)        # style change: fill style 1 and move to
    b.u(5, 16)
    b.s(16, 0)
    b.s(16, 0)
    b.u(1, 1)               # fill style 1
    for dx, dy in ((tw, 0), (0, th), (-tw, 0), (0, -th)):
        b.u(2, 0b11)        # straight edge
        b.u(4, 16 - 2)
        b.u(1, 0)           # vertical or horizontal
        b.u(1, 1 if dy else 0)
        b.s(16, dy or dx)
    b.u(6, 0)               # end of shape
    return tag(2, body + b.bytes())


def bitmap_fill(bitmap_id):
    m = Bits()
    m.u(1, 1)               # scale: 20 twips a pixel
    m.u(5, 23)
    m.s(23, 20 << 16)
    m.s(23, 20 << 16)
    m.u(1, 0)               # no rotation
    m.u(5, 0)               # no translation
    return b"\x41" + struct.pack("<H", bitmap_id) + m.bytes()


def jpeg_bytes(img, quality=90):
    out = io.BytesIO()
    img.save(out, "JPEG", quality=quality)
    return out.getvalue()


def make(path):
    w, h = 120, 90
    tags = [tag(9, b"\x20\x40\x60")]
    # Lossless, colour-mapped: 23 x 17, 12 colours, rows padded to 4 bytes.
    lw, lh, n = 23, 17, 12
    table = b"".join(bytes(((i * 37 + 11) & 255, (i * 91 + 5) & 255, (255 - i * 13) & 255)) for i in range(n))
    stride = (lw + 3) & ~3
    rows = b"".join(bytes((x // 3 + y * 2 + (x * y) % 5) % n for x in range(lw)) + b"\0" * (stride - lw)
                    for y in range(lh))
    tags.append(tag(20, struct.pack("<HBHHB", 1, 3, lw, lh, n - 1) + zlib.compress(table + rows)))
    # JPEG bitmaps: colour, and grey with alpha.
    colour = Image.new("RGB", (32, 24))
    colour.putdata([((x * 8) & 255, (y * 10) & 255, ((x + y) * 5) & 255) for y in range(24) for x in range(32)])
    tags.append(tag(21, struct.pack("<H", 2) + jpeg_bytes(colour)))
    grey = Image.new("L", (20, 12))
    grey.putdata([(x * 12 + y * 3) & 255 for y in range(12) for x in range(20)])
    gj = jpeg_bytes(grey)
    alpha = zlib.compress(bytes((x * 13) & 255 for x in range(20 * 12)))
    tags.append(tag(35, struct.pack("<HI", 3, len(gj)) + gj + alpha))
    tags.append(shape(4, 40, 30, b"\x00\xc0\x30\x30"))
    tags.append(shape(5, lw, lh, bitmap_fill(1)))
    for depth, cid in ((1, 4), (2, 5)):
        tags.append(tag(26, struct.pack("<BHH", 0x02, depth, cid)))
    tags.append(tag(1, b""))
    tags.append(tag(0, b""))
    body = rect(w * 20, h * 20, 15) + struct.pack("<HH", 24 << 8, 1) + b"".join(tags)
    movie = b"FWS" + bytes((8,)) + struct.pack("<I", 8 + len(body)) + body
    with open(path, "wb") as f:
        f.write(movie)


def raw_tags(movie):
    """(code, body) of every tag, walked by hand; raises when one runs past the end."""
    nbits = movie[8] >> 3
    at = 8 + (5 + 4 * nbits + 7) // 8 + 4
    out = []
    while at < len(movie):
        (head,) = struct.unpack_from("<H", movie, at)
        code, length, at = head >> 6, head & 63, at + 2
        if length == 63:
            (length,) = struct.unpack_from("<I", movie, at)
            at += 4
        if at + length > len(movie):
            raise ValueError("tag %d runs past the movie" % code)
        out.append((code, movie[at:at + length]))
        at += length
    return out


def lossless_rgb(body):
    cid, fmt, w, h, last = struct.unpack_from("<HBHHB", body)
    if fmt != 3:
        raise ValueError("lossless format %d" % fmt)
    raw = zlib.decompress(body[8:])
    n, stride = last + 1, (w + 3) & ~3
    table = [raw[3 * i:3 * i + 3] for i in range(n)]
    px = raw[3 * n:]
    if len(px) != stride * h:
        raise ValueError("lossless rows hold %d bytes, expected %d" % (len(px), stride * h))
    return (w, h), [table[px[y * stride + x]] for y in range(h) for x in range(w)]


def jpeg_image(data):
    # A tables-only stream in front of the image joins it: drop the EOI/SOI between.
    if data.startswith(b"\xff\xd9\xff\xd8"):
        data = data[4:]
    data = data.replace(b"\xff\xd9\xff\xd8", b"", 1)
    img = Image.open(io.BytesIO(data))
    img.load()
    return img


def mean_error(a, b):
    if a.size != b.size or a.mode != b.mode:
        raise ValueError("JPEG %s %s against %s %s" % (a.mode, a.size, b.mode, b.size))
    pa, pb = a.tobytes(), b.tobytes()
    return sum(abs(x - y) for x, y in zip(pa, pb)) / len(pa)


def bitmaps(movie):
    found = {}
    for code, body in raw_tags(movie):
        cid = struct.unpack_from("<H", body)[0] if len(body) >= 2 else None
        if code == 20:
            found[cid] = ("lossless", lossless_rgb(body))
        elif code == 21:
            found[cid] = ("jpeg", jpeg_image(body[2:]), None)
        elif code == 35:
            (offset,) = struct.unpack_from("<I", body, 2)
            found[cid] = ("jpeg", jpeg_image(body[6:6 + offset]), body[6 + offset:])
    return found


def check(out_path, src_path, jpeg_may_be_missing):
    with open(out_path, "rb") as f:
        out = f.read()
    with open(src_path, "rb") as f:
        src = f.read()
    if out[:3] != b"FWS":
        return "not an uncompressed movie: %r" % out[:3]
    if struct.unpack_from("<I", out, 4)[0] != len(out):
        return "header length %d, file %d bytes" % (struct.unpack_from("<I", out, 4)[0], len(out))
    parsed, reference = swfparser.parsefile(out_path), swfparser.parsefile(src_path)
    names = [t.name for t in parsed.tags]
    want = [t.name for t in reference.tags]
    if jpeg_may_be_missing:
        want = [n for n in want if n not in ("DefineBitsJPEG2", "DefineBitsJPEG3") or n in names]
    if names != want:
        return "tags %s, expected %s" % (names, want)
    failing = [t.name for t in parsed.tags if type(t).__name__ == "FailingObject"]
    if failing:
        return "the parser failed on %s" % failing
    if (parsed.header.Version, parsed.header.FrameCount) != (reference.header.Version, reference.header.FrameCount):
        return "header differs"
    raw = raw_tags(out)
    if not raw or raw[-1][0] != 0:
        return "the movie does not end with its end tag"
    got, expected = bitmaps(out), bitmaps(src)
    for cid, ref in expected.items():
        if cid not in got:
            if ref[0] == "jpeg" and jpeg_may_be_missing:
                continue
            return "bitmap %d missing" % cid
        have = got[cid]
        if ref[0] != have[0]:
            return "bitmap %d is %s, expected %s" % (cid, have[0], ref[0])
        if ref[0] == "lossless" and have[1] != ref[1]:
            return "lossless bitmap %d differs" % cid
        if ref[0] == "jpeg":
            err = mean_error(have[1], ref[1])
            if err > 12:
                return "JPEG bitmap %d differs by %.1f on average" % (cid, err)
            if have[2] != ref[2]:
                return "alpha of bitmap %d differs" % cid
    return None


def main(argv):
    if len(argv) >= 2 and argv[0] == "make":
        make(argv[1])
        return 0
    if len(argv) >= 3 and argv[0] == "check":
        try:
            problem = check(argv[1], argv[2], "--jpeg-may-be-missing" in argv[3:])
        except (ValueError, OSError, struct.error, zlib.error) as e:
            problem = "%s: %s" % (type(e).__name__, e)
        if problem:
            print("swfpeer: %s" % problem, file=sys.stderr)
            return 1
        print("swfpeer: %s matches %s" % (argv[1], argv[2]))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
