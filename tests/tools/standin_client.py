"""The proxy's side of the accelerator protocol, scripted for the stand-ins' tests.

Written from the protocol description, apart from the stand-ins: header frames, the
chunked answers with the accelerator's last-chunk extension, framed deflate units with
reference windows, the image header; plus a loopback origin and process helpers.
"""
import http.server
import os
import re
import select
import socket
import struct
import subprocess
import sys
import threading
import time
import zlib

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
TOOLS = os.path.join(SOURCE, "tools")
sys.path.insert(0, TOOLS)
import kv_frames  # noqa: E402  (shared dictionary data)

DICTIONARY = kv_frames.header_dictionary()
WAIT = 10.0


def reference_windows(length):
    """(offset, length) windows of a reference page, as the proxy lays them."""
    out, start, rest = [], 0, length
    while rest > 0 and len(out) < 63:
        out.append((start, min(rest, 24576)))
        if rest <= 24576:
            break
        if rest >= 40960:
            start, rest = start + 16384, rest - 16384
        else:
            if len(out) < 63:
                out.append((length - 24576, 24576))
            break
    return out


class HeaderCoder:
    """One direction's header frames: a deflate stream primed with the dictionary."""

    def __init__(self):
        self.deflater = zlib.compressobj(6, zlib.DEFLATED, 15, 8, zlib.Z_DEFAULT_STRATEGY, zdict=DICTIONARY)
        self.inflater = zlib.decompressobj(15, zdict=DICTIONARY)

    def frame(self, header):
        data = self.deflater.compress(header) + self.deflater.flush(zlib.Z_SYNC_FLUSH)
        assert len(data) <= 99999
        return b"z;%5d;" % len(data) + data


class Response:
    def __init__(self):
        self.status = 0
        self.headers = []
        self.framed = False
        self.body = b""              # without the chunked coding
        self.last_chunk = None       # the last-chunk line's extension, e.g. "; in=5; out=9"
        self.closed = False

    def get(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None


class Connection:
    """A connection to the accelerator stand-in as the proxy uses it."""

    def __init__(self, port, timeout=WAIT):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        self.requests = HeaderCoder()
        self.responses = HeaderCoder()

    def close(self):
        self.sock.close()

    def send_request(self, header, body=b"", framed=False, split=None):
        data = (self.requests.frame(header) if framed else header) + body
        if split is None:
            self.sock.sendall(data)
        else:
            for i in range(0, len(data), split):
                self.sock.sendall(data[i:i + split])
                time.sleep(0.001)

    def _more(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("connection closed")
        self.buf += data

    def _need(self, n):
        while len(self.buf) < n:
            self._more()

    def _line(self):
        while b"\r\n" not in self.buf:
            self._more()
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def read_response(self, head_request=False):
        resp = Response()
        self._need(2)
        if self.buf.startswith(b"z;"):
            self._need(8)
            m = re.match(rb"z;( *\d+);", self.buf[:8])
            assert m and len(m.group(1)) == 5, self.buf[:8]
            n = int(m.group(1))
            self._need(8 + n)
            text = self.responses.inflater.decompress(self.buf[8:8 + n])
            self.buf = self.buf[8 + n:]
            resp.framed = True
        else:
            while b"\r\n\r\n" not in self.buf:
                self._more()
            end = self.buf.index(b"\r\n\r\n") + 4
            text, self.buf = self.buf[:end], self.buf[end:]
        assert text.endswith(b"\r\n\r\n"), text
        lines = text[:-4].decode("latin-1").split("\r\n")
        resp.status = int(lines[0].split(" ")[1])
        resp.headers = [tuple(x.strip() for x in line.split(":", 1)) for line in lines[1:]]
        if head_request or resp.status in (204, 304) or resp.status < 200:
            return resp
        if (resp.get("Transfer-Encoding") or "").lower() == "chunked":
            body = b""
            while True:
                line = self._line().decode("latin-1")
                size = int(line.split(";", 1)[0], 16)
                if size == 0:
                    resp.last_chunk = line[len(line.split(";", 1)[0]):]
                    assert self._line() == b""
                    break
                self._need(size + 2)
                body += self.buf[:size]
                assert self.buf[size:size + 2] == b"\r\n"
                self.buf = self.buf[size + 2:]
            resp.body = body
        elif resp.get("Content-Length") is not None:
            n = int(resp.get("Content-Length"))
            self._need(n)
            resp.body, self.buf = self.buf[:n], self.buf[n:]
        else:
            try:
                while True:
                    self._more()
            except EOFError:
                resp.body, self.buf = self.buf, b""
        return resp

    def read_to_end(self):
        """Everything until the server closes; True as second value when it reset."""
        try:
            while True:
                self._more()
        except EOFError:
            return self.buf, False
        except ConnectionResetError:
            return self.buf, True


def last_chunk_sizes(extension):
    m = re.fullmatch(r"; in=(\d+); out=(\d+)", extension or "")
    return (int(m.group(1)), int(m.group(2))) if m else None


def inflate_units(stream, reference=b""):
    """Inflates framed units as the proxy does; returns (body, dictionary bytes used)."""
    wins = reference_windows(len(reference)) if reference else []
    count = len(wins) + 1
    inflater = zlib.decompressobj(15)
    out, used, pos = b"", [], 0
    while True:
        assert pos + 2 <= len(stream), "unit stream ends without a zero length"
        (length,) = struct.unpack("<H", stream[pos:pos + 2])
        if length == 0:
            assert pos + 2 == len(stream), "bytes after the end of the unit stream"
            return out, used
        assert length >= 3 and pos + length <= len(stream), "cut unit"
        d = stream[pos + 2]
        if d:
            if d & 0x80 or d >= count:
                raise ValueError("dictionary byte %d refused (count %d)" % (d, count))
            start, size = wins[d - 1]
            inflater = zlib.decompressobj(15, zdict=reference[start:start + size])
        used.append(d)
        piece = inflater.decompress(stream[pos + 3:pos + length])
        assert not inflater.unconsumed_tail
        assert len(piece) <= 8192, "a unit inflates to more than 8 KB"
        out += piece
        pos += length


def image_header(body):
    kind, size = struct.unpack("<BI", body[:5])
    return kind, size, body[12:]


class Origin:
    """A loopback origin (http.server) serving pages from a dict; it keeps what it got."""

    def __init__(self, pages):
        self.pages = pages
        self.seen = []
        origin = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _serve(self, with_body=True):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                origin.seen.append((self.command, self.path, list(self.headers.items()), body))
                status, ctype, content = origin.pages.get(self.path, (404, "text/plain", b"not here\n"))
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(content)))
                self.send_header("Connection", "close")
                self.end_headers()
                if with_body:
                    self.wfile.write(content)
                self.close_connection = True

            def do_GET(self):
                self._serve()

            def do_POST(self):
                self._serve()

            def do_HEAD(self):
                self._serve(with_body=False)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class StandIn:
    """A stand-in started as a process; reads the announced ports."""

    def __init__(self, script, args, lines=1):
        self.proc = subprocess.Popen([sys.executable, os.path.join(TOOLS, script)] + list(args),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.ports = []
        deadline = time.monotonic() + WAIT
        pending = b""
        while len(self.ports) < lines:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.proc.stdout], [], [], max(left, 0))
            if not ready:
                self.stop()
                raise RuntimeError("%s did not announce its port" % script)
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                err = self.proc.stderr.read().decode(errors="replace")
                raise RuntimeError("%s ended: %s" % (script, err))
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                self.ports.append(int(line.split()[-1]))
        self.port = self.ports[0]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        for f in (self.proc.stdout, self.proc.stderr):
            f.close()
        return self.proc.returncode


def wait_for(predicate, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    return predicate()


def process_ended(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True
