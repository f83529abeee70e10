#!/usr/bin/env python3
"""kvswfpack: packs an SWF movie into the accelerator service's movie container.

    kvswfpack.py [--pwcenc PROGRAM] [--opj-compress PATH] [--djpeg PATH] IN.swf OUT.kv

The container is the magic b"KV\\0\\0" and tags (code byte, 32-bit little-endian
payload length, payload):
    100  a zlib stream of the movie's own bytes, passed on as they are
     20  16-bit character id, one PWC frame (movie form: rows top first, no
         colour-count byte) of a colour-mapped lossless bitmap (SWF tag 20, format 3)
     21  16-bit character id, a JPEG 2000 code-stream of a JPEG bitmap (SWF tag 21)
     35  16-bit character id, 32-bit code-stream size, the code-stream, the
         movie's alpha data unchanged (SWF tag 35)
      0  end
A compressed movie ("CWS") is inflated first. A bitmap whose tool is missing or
fails stays in the movie's own bytes. Standard library only; the PWC encoder is
tools/pwcenc (--pwcenc, else $KV_PWCENC, else pwcenc on PATH), JPEG 2000 comes from
djpeg and opj_compress.
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

MAGIC = b"KV\0\0"
TAG_END, TAG_LOSSLESS, TAG_JPEG, TAG_JPEG_ALPHA, TAG_CHUNK = 0, 20, 21, 35, 100
SWF_LOSSLESS, SWF_JPEG2, SWF_JPEG3 = 20, 21, 35
MAX_MOVIE_BYTES = 64 << 20
TOOL_TIMEOUT = 60


class PackError(Exception):
    pass


def swf_tags(movie):
    """(header bytes, [(code, record bytes, body)]) of an uncompressed movie."""
    if len(movie) < 8 or movie[:3] not in (b"FWS", b"CWS"):
        raise PackError("not an SWF movie")
    if movie[:3] == b"CWS":
        try:
            movie = b"FWS" + movie[3:8] + zlib.decompress(movie[8:])
        except zlib.error as e:
            raise PackError("compressed movie does not inflate: %s" % e)
    if len(movie) < 9:
        raise PackError("movie header cut short")
    nbits = movie[8] >> 3
    at = 8 + (5 + 4 * nbits + 7) // 8 + 4      # frame rectangle, rate, count
    if at > len(movie):
        raise PackError("movie header cut short")
    header, tags = movie[:at], []
    while at < len(movie):
        if at + 2 > len(movie):
            raise PackError("tag header cut short at %d" % at)
        (head,) = struct.unpack_from("<H", movie, at)
        code, length, start = head >> 6, head & 63, at + 2
        if length == 63:
            if start + 4 > len(movie):
                raise PackError("tag length cut short at %d" % at)
            (length,) = struct.unpack_from("<I", movie, start)
            start += 4
        if start + length > len(movie):
            raise PackError("tag %d at %d runs past the movie" % (code, at))
        tags.append((code, movie[at:start + length], movie[start:start + length]))
        at = start + length
    return header, tags


def bmp8(width, height, palette, rows):
    """An 8-bit Windows BMP (bottom row first) from rows top first, each padded to 4 bytes."""
    stride = (width + 3) & ~3
    table = b"".join(bytes((b, g, r, 0)) for r, g, b in palette)
    offset = 14 + 40 + len(table)
    pixels = b"".join(rows[y * stride:(y + 1) * stride] for y in reversed(range(height)))
    return (b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset)
            + struct.pack("<IiiHHIIiiII", 40, width, height, 1, 8, 0, 0, 0, 0, len(palette), 0)
            + table + pixels)


def run(argv, **kw):
    subprocess.run(argv, check=True, timeout=TOOL_TIMEOUT, stdin=subprocess.DEVNULL,
                   stdout=kw.get("stdout", subprocess.DEVNULL), stderr=subprocess.DEVNULL)


class Packer:
    def __init__(self, pwcenc=None, opj_compress=None, djpeg=None):
        self.pwcenc = pwcenc
        self.opj_compress = opj_compress
        self.djpeg = djpeg
        self.notes = []

    def lossless(self, body, tmp):
        """PWC frame of a colour-mapped lossless bitmap, or None."""
        if not self.pwcenc or len(body) < 8 or body[2] != 3:
            return None
        cid, _, width, height, last = struct.unpack_from("<HBHHB", body)
        count = last + 1
        stride = (width + 3) & ~3
        try:
            raw = zlib.decompress(body[8:])
        except zlib.error:
            return None
        if width < 1 or height < 1 or len(raw) < 3 * count + stride * height:
            return None
        palette = [tuple(raw[3 * i:3 * i + 3]) for i in range(count)]
        rows = raw[3 * count:3 * count + stride * height]
        if any(rows[y * stride + x] >= count for y in range(height) for x in range(width)):
            return None
        src, out = os.path.join(tmp, "bitmap.bmp"), os.path.join(tmp, "bitmap.pwc")
        with open(src, "wb") as f:
            f.write(bmp8(width, height, palette, rows))
        run(self.pwcenc + ["--movie", "--single", src, out])
        with open(out, "rb") as f:
            return struct.pack("<H", cid) + f.read()

    def jpeg2000(self, jpeg, tmp):
        """A JPEG 2000 code-stream of a movie's JPEG data, or None."""
        if not (self.djpeg and self.opj_compress):
            return None
        # Movies may put an EOI/SOI pair in front, or between a tables-only stream and the image.
        if jpeg.startswith(b"\xff\xd9\xff\xd8"):
            jpeg = jpeg[4:]
        jpeg = jpeg.replace(b"\xff\xd9\xff\xd8", b"", 1)
        src, pnm = os.path.join(tmp, "in.jpg"), os.path.join(tmp, "in.pnm")
        with open(src, "wb") as f:
            f.write(jpeg)
        run([self.djpeg, "-pnm", "-outfile", pnm, src])
        with open(pnm, "rb") as f:
            m = re.match(rb"^P([56])\s+(\d+)\s+(\d+)", f.read(64))
        if not m:
            return None
        named = os.path.join(tmp, "in.pgm" if m.group(1) == b"5" else "in.ppm")
        os.replace(pnm, named)
        levels = max(1, min(6, min(int(m.group(2)), int(m.group(3))).bit_length()))
        out = os.path.join(tmp, "out.j2k")
        run([self.opj_compress, "-i", named, "-o", out, "-n", str(levels)])
        with open(out, "rb") as f:
            return f.read()

    def convert(self, code, body, tmp):
        """(container code, payload) for a bitmap tag, or None to keep its bytes."""
        try:
            if code == SWF_LOSSLESS:
                payload = self.lossless(body, tmp)
                return (TAG_LOSSLESS, payload) if payload else None
            if code == SWF_JPEG2 and len(body) > 2:
                cs = self.jpeg2000(body[2:], tmp)
                return (TAG_JPEG, body[:2] + cs) if cs else None
            if code == SWF_JPEG3 and len(body) > 6:
                (offset,) = struct.unpack_from("<I", body, 2)
                if 6 + offset > len(body):
                    return None
                cs = self.jpeg2000(body[6:6 + offset], tmp)
                if not cs:
                    return None
                return TAG_JPEG_ALPHA, body[:2] + struct.pack("<I", len(cs)) + cs + body[6 + offset:]
        except (OSError, subprocess.SubprocessError) as e:
            self.notes.append("tag %d kept: %s" % (code, e))
        return None

    def pack(self, movie):
        header, tags = swf_tags(movie)
        out, pending = bytearray(MAGIC), bytearray(header)

        def tag(code, payload):
            out.extend(struct.pack("<BI", code, len(payload)))
            out.extend(payload)

        def flush():
            if pending:
                tag(TAG_CHUNK, zlib.compress(bytes(pending), 9))
                pending.clear()

        with tempfile.TemporaryDirectory(prefix="kvswfpack") as tmp:
            for code, record, body in tags:
                converted = self.convert(code, body, tmp)
                if converted:
                    flush()
                    tag(*converted)
                else:
                    pending.extend(record)
        flush()
        tag(TAG_END, b"")
        return bytes(out)


def find_tool(name, explicit=None):
    if explicit:
        return explicit if os.access(explicit, os.X_OK) else None
    return shutil.which(name)


def pwc_encoder(setting):
    setting = setting or os.environ.get("KV_PWCENC")
    if setting:
        return [setting] if os.access(setting, os.X_OK) else None
    found = shutil.which("pwcenc")
    return [found] if found else None


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("input")
    p.add_argument("output")
    p.add_argument("--pwcenc", help="PWC encoder program (default $KV_PWCENC, else pwcenc on PATH)")
    p.add_argument("--opj-compress", help="opj_compress (default: on PATH)")
    p.add_argument("--djpeg", help="djpeg (default: on PATH)")
    args = p.parse_args(argv)
    try:
        with open(args.input, "rb") as f:
            movie = f.read(MAX_MOVIE_BYTES + 1)
        if len(movie) > MAX_MOVIE_BYTES:
            raise PackError("movie larger than %d bytes" % MAX_MOVIE_BYTES)
        packer = Packer(pwc_encoder(args.pwcenc), find_tool("opj_compress", args.opj_compress),
                        find_tool("djpeg", args.djpeg))
        packed = packer.pack(movie)
        with open(args.output, "wb") as f:
            f.write(packed)
    except (OSError, PackError) as e:
        print("kvswfpack: %s" % e, file=sys.stderr)
        return 1
    for note in packer.notes:
        print("kvswfpack: %s" % note, file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
