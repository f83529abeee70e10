#!/usr/bin/python3
"""The container writer on compressed and broken movies, and the accelerator
stand-in answering a Flash movie as the movie container (kind 4), which the
converter tool turns back into a movie that yaswfp and PIL
find equal to the origin's (JPEG bitmaps may be dropped while the engine has no
JPEG 2000 converter).

    movie_answer_test.py KVCONVERT PWCENC
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import standin_client as sc  # noqa: E402

KVCONVERT, PWCENC = (sys.argv[1:3] + [None, None])[:2]
PEER = os.path.join(HERE, "swfpeer.py")


def container_codes(kv):
    codes, at = [], 4
    while at + 5 <= len(kv):
        codes.append(kv[at])
        at += 5 + struct.unpack_from("<I", kv, at + 1)[0]
    return codes


class MovieAnswer(unittest.TestCase):
    def setUp(self):
        for tool in ("opj_compress", "djpeg"):
            if not shutil.which(tool):
                self.skipTest("%s missing (scripts/deps/swf.txt)" % tool)
        if not (KVCONVERT and os.access(KVCONVERT, os.X_OK) and PWCENC and os.access(PWCENC, os.X_OK)):
            self.skipTest("kvconvert or pwcenc not built")
        self.tmp = tempfile.mkdtemp(prefix="kvswf-test")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.src = os.path.join(self.tmp, "src.swf")
        subprocess.run(["/usr/bin/python3", PEER, "make", self.src], check=True, timeout=sc.WAIT)
        with open(self.src, "rb") as f:
            self.movie = f.read()

    def test_movie_answer_converts_back(self):
        origin = sc.Origin({"/clip.swf": (200, "application/x-shockwave-flash", self.movie)})
        self.addCleanup(origin.close)
        server = sc.StandIn("kv_accel_server.py", ["--port", "0", "--lifetime", "60", "--pwcenc", PWCENC,
                                                   "--origin-override", "127.0.0.1:%d" % origin.port], lines=2)
        self.addCleanup(server.stop)
        c = sc.Connection(server.port)
        try:
            c.send_request(("GET http://www.example.com/clip.swf HTTP/1.1\r\nHost: www.example.com\r\n"
                            "PQ-Version: 2rp4j4m4aG\r\nX-Kelvarion-Username: -unknown-\r\n\r\n").encode())
            r = c.read_response()
        finally:
            c.close()
        kind, size, payload = sc.image_header(r.body)
        self.assertEqual((r.get("PS-Sizes"), kind, size), ("2i0", 4, len(self.movie)))
        self.assertEqual(payload[:4], b"KV\0\0")
        codes = container_codes(payload)
        for code in (100, 20, 21, 35):
            self.assertIn(code, codes)
        self.assertEqual(codes[-1], 0)

        packed, out = os.path.join(self.tmp, "movie.kv"), os.path.join(self.tmp, "out.swf")
        with open(packed, "wb") as f:
            f.write(payload)
        subprocess.run([KVCONVERT, "kvswf2swf", packed, out, "85"], check=True, timeout=sc.WAIT,
                       stderr=subprocess.DEVNULL)
        check = subprocess.run(["/usr/bin/python3", PEER, "check", out, self.src, "--jpeg-may-be-missing"],
                               capture_output=True, text=True, timeout=sc.WAIT)
        self.assertEqual(check.returncode, 0, check.stderr)

    def test_writer_takes_compressed_movies_and_refuses_others(self):
        import zlib
        pack = [sys.executable, os.path.join(HERE, "..", "..", "tools", "kvswfpack.py"), "--pwcenc", PWCENC]
        cws = os.path.join(self.tmp, "c.swf")
        with open(cws, "wb") as f:
            f.write(b"CWS" + self.movie[3:8] + zlib.compress(self.movie[8:]))
        plain, packed = os.path.join(self.tmp, "p.kv"), os.path.join(self.tmp, "c.kv")
        subprocess.run(pack + [self.src, plain], check=True, timeout=sc.WAIT)
        subprocess.run(pack + [cws, packed], check=True, timeout=sc.WAIT)
        with open(plain, "rb") as f, open(packed, "rb") as g:
            a, b = f.read(), g.read()
        self.assertEqual(container_codes(a), container_codes(b))
        first = zlib.decompress(b[9:9 + struct.unpack_from("<I", b, 5)[0]])
        self.assertEqual(first[:3], b"FWS")
        for bad in (b"", b"GIF89a", b"FWS\x08\xff\xff\xff\xff\x78", self.movie[:40]):
            with self.subTest(bad=bad[:8]):
                path = os.path.join(self.tmp, "bad.swf")
                with open(path, "wb") as f:
                    f.write(bad)
                r = subprocess.run(pack + [path, os.path.join(self.tmp, "bad.kv")], capture_output=True,
                                   timeout=sc.WAIT)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(b"kvswfpack:", r.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
