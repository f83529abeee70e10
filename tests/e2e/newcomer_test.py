#!/usr/bin/python3
"""The path of README.md's "First steps", as a newcomer takes it: a setting written with
kvreg, `./run.sh --accelerated` (over an existing build: KV_BUILD), the lines it prints,
a page and a GIF fetched as a browser fetches them (the GIF comes back through the
accelerator stand-in's PWC answer: same pixels, new bytes), the log written within a
second, the proxy's error pages for a port where nothing listens and for a site the
stand-in does not fetch, an HTTPS tunnel refused, Ctrl-C ending everything.

Usage: newcomer_test.py BUILD_DIR (run with Debian's python3: PIL checks the picture)."""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from PIL import Image, ImageChops

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKOUT = os.path.abspath(os.path.join(HERE, "..", ".."))
BUILD = None
AGENT = "Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0"
PRODUCT_KEY = "SOFTWARE\\tolvenmarkgate_accel"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def refuses(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return False
    except OSError:
        return True


class Newcomer(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory(prefix="kv-newcomer-")
        self.root = os.path.join(self.work.name, "root")
        site = os.path.join(self.work.name, "site")
        os.makedirs(site)
        self.page = b"<html><body><p>a page of this machine</p></body></html>\n"
        with open(os.path.join(site, "index.html"), "wb") as f:
            f.write(self.page)
        picture = Image.new("P", (48, 32))
        picture.putpalette([(i * 7) % 256 for i in range(768)])
        for x in range(48):
            for y in range(32):
                picture.putpixel((x, y), (x * 3 + y * 5) % 64)
        self.gif = os.path.join(site, "pic.gif")
        picture.save(self.gif)
        self.env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        self.env.update(KV_ROOT=self.root, KV_BUILD=BUILD, KV_PASSTHROUGH_PORT=str(free_port()))
        for name in ("KV_LOG", "KV_LOG_FLUSH", "KV_PROXY_PORT", "KV_CONFIG_URL"):
            self.env.pop(name, None)
        self.origin = subprocess.Popen(["/usr/bin/python3", "-m", "http.server", "0", "--bind", "127.0.0.1",
                                        "--directory", site], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                       text=True)
        line = self.origin.stdout.readline()  # "Serving HTTP on 127.0.0.1 port N ..."
        self.origin_port = int(line.split(" port ")[1].split()[0])
        self.run_sh = None

    def tearDown(self):
        for p in (self.run_sh, self.origin):
            if p and p.poll() is None:
                p.kill()
                p.wait(10)
        self.work.cleanup()

    def kvreg(self, *args):
        return subprocess.run([os.path.join(BUILD, "bin", "kvreg")] + list(args), env=self.env,
                              capture_output=True, text=True, timeout=30)

    def test_first_steps(self):
        # A setting as README shows it: the browser-side port.
        port = free_port()
        r = self.kvreg("set", "HKLM", PRODUCT_KEY, "ProxyPort", "dword", str(port))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("ProxyPort    REG_DWORD    0x%x" % port, self.kvreg("get", "HKLM", PRODUCT_KEY).stdout)

        self.run_sh = subprocess.Popen([os.path.join(CHECKOUT, "run.sh"), "--accelerated"], env=self.env,
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        lines = []
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not any(l.startswith("KvClient: log ") for l in lines):
            line = self.run_sh.stdout.readline()
            if not line:
                break
            lines.append(line.rstrip("\n"))
        text = "\n".join(lines)
        self.assertIn("KvClient: HTTP proxy on 127.0.0.1:%d" % port, text)
        self.assertIn("KvClient: data in %s/data" % self.root, text)
        log = os.path.join(self.root, "data", "logs", "cplog.txt")
        self.assertIn("KvClient: log %s" % log, text)
        self.assertIn("run.sh: accelerator service stand-in on 127.0.0.1:", text)
        accel_port = int(text.split("stand-in on 127.0.0.1:")[1].split()[0])
        # The demo's configuration sends request headers to the stand-in compressed.
        shown = subprocess.run([os.path.join(BUILD, "bin", "kvcfg"), "show"], env=self.env, capture_output=True,
                               text=True, timeout=30)
        self.assertIn("Hzip=1", shown.stdout)
        self.assertTrue(wait_for(lambda: not refuses(port), 10))

        # As a browser set to "http=127.0.0.1:<port>" fetches.
        opener = urllib.request.build_opener(
            urllib.request.ProxyHandler({"http": "http://127.0.0.1:%d" % port}))
        opener.addheaders = [("User-Agent", AGENT)]
        base = "http://127.0.0.1:%d/" % self.origin_port
        with opener.open(base, timeout=30) as answer:
            self.assertEqual(answer.read(), self.page)
        got = os.path.join(self.work.name, "got.gif")
        with opener.open(base + "pic.gif", timeout=30) as answer:
            self.assertEqual(answer.headers.get_content_type(), "image/gif")
            with open(got, "wb") as f:
                f.write(answer.read())
        with open(got, "rb") as a, open(self.gif, "rb") as b:
            self.assertNotEqual(a.read(), b.read(), "the GIF came back unconverted")
        with Image.open(got) as a, Image.open(self.gif) as b:
            self.assertEqual(a.size, b.size)
            self.assertIsNone(ImageChops.difference(a.convert("RGB"), b.convert("RGB")).getbbox())

        # The log is on the disk within a second, without the flush switch.
        def logged(needle):
            try:
                with open(log, "rb") as f:
                    return needle in f.read()
            except OSError:
                return False
        self.assertTrue(wait_for(lambda: logged(b"route=2 for"), 3))

        # What went wrong, in the proxy's own pages, as README shows them.
        pages = [
            ("http://127.0.0.1:%d/" % free_port(), 502, "The server 127.0.0.1 cannot be reached."),
            ("http://example.com/", 403, "The accelerator service does not fetch pages of example.com."),
            ("http://no-such-site.invalid/", 403,
             "The accelerator service does not fetch pages of no-such-site.invalid."),
        ]
        for url, status, text in pages:
            with self.subTest(url):
                with self.assertRaises(urllib.error.HTTPError) as failed:
                    opener.open(url, timeout=30)
                page = failed.exception.read().decode()
                self.assertEqual(failed.exception.code, status)
                self.assertEqual(failed.exception.headers.get_content_type(), "text/html")
                self.assertIn(text, page)
                self.assertIn("tolvenmarkgate accelerator proxy", page)
        self.assertTrue(wait_for(lambda: logged(b"the accelerator server could not get the page (denied)"), 3))

        # HTTPS is not relayed: a tunnel is refused at once.
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n")
            self.assertRegex(s.recv(4096).decode("latin-1"), r"^HTTP/1\.[01] 501 ")

        # Ctrl-C ends the proxy normally and the stand-in with it.
        self.run_sh.send_signal(signal.SIGINT)
        self.assertEqual(self.run_sh.wait(20), 0)
        self.assertTrue(logged(b"Engine::Run() ends on the exit event"))
        self.assertTrue(wait_for(lambda: refuses(accel_port), 10))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BUILD = os.path.abspath(sys.argv.pop(1))
    unittest.main()
