#!/usr/bin/python3
"""make_inputs.py DIR REPO: the pictures of bench/conversions/run.sh, as code-streams the
accelerator stand-in serves as JPEG 2000 images (kind 3):

  big.img      a legal 8192x8192x3 stream, one tile, every packet empty, padded with
               comment segments to 49 KB (what its picture may cost is bought by its bytes)
  heavy.img    the legal 22.5 MP stream tests/data/j2k/gradient_c4800x4700.j2k
  small.img    a 64x48 colour picture (opj_compress, lossless)
  photo24.img  a photograph of mate-backgrounds at 24 MP (6532x3674), opj_compress -I -r 20
"""
import os
import shutil
import struct
import subprocess
import sys

PHOTO = "/usr/share/backgrounds/mate/abstract/Elephants_5640x3172.jpg"


def empty_codestream(width, height, components, padding):
    cs = bytearray(b"\xff\x4f")
    siz = struct.pack(">HIIIIIIIIH", 0, width, height, 0, 0, width, height, 0, 0, components)
    siz += b"".join(bytes([7, 1, 1]) for _ in range(components))
    cs += b"\xff\x51" + struct.pack(">H", len(siz) + 2) + siz
    cod = bytes([0, 0]) + struct.pack(">H", 1) + bytes([1 if components == 3 else 0, 0, 4, 4, 0, 1])
    cs += b"\xff\x52" + struct.pack(">H", len(cod) + 2) + cod
    qcd = bytes([2 << 5, 8 << 3])
    cs += b"\xff\x5c" + struct.pack(">H", len(qcd) + 2) + qcd
    while padding > 0:
        n = min(padding, 65000)
        cs += b"\xff\x64" + struct.pack(">HH", n + 4, 1) + b"x" * n
        padding -= n + 6
    body = b"\xff\x93" + b"\x00" * components
    cs += b"\xff\x90" + struct.pack(">H", 10) + struct.pack(">HIBB", 0, 12 + len(body), 0, 1) + body + b"\xff\xd9"
    return bytes(cs)


def main(out, repo):
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "big.img"), "wb") as f:
        f.write(empty_codestream(8192, 8192, 3, 49200))
    shutil.copy(os.path.join(repo, "tests/data/j2k/gradient_c4800x4700.j2k"), os.path.join(out, "heavy.img"))
    ppm = os.path.join(out, "src.ppm")
    with open(ppm, "wb") as f:
        f.write(b"P6\n64 48\n255\n" + bytes((x * 4 + c * 60) & 255 for y in range(48) for x in range(64) for c in range(3)))
    subprocess.run(["opj_compress", "-i", ppm, "-o", os.path.join(out, "small.j2k")], check=True,
                   stdout=subprocess.DEVNULL)
    os.rename(os.path.join(out, "small.j2k"), os.path.join(out, "small.img"))
    subprocess.run(["convert", PHOTO, "-resize", "6532x3674!", ppm], check=True)
    subprocess.run(["opj_compress", "-i", ppm, "-o", os.path.join(out, "photo24.j2k"), "-I", "-r", "20"], check=True,
                   stdout=subprocess.DEVNULL)
    os.rename(os.path.join(out, "photo24.j2k"), os.path.join(out, "photo24.img"))
    os.remove(ppm)
    with open(os.path.join(out, "page.html"), "w") as f:
        f.write("<html><body>plain page</body></html>\n")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
