#!/usr/bin/env python3
"""Stand-in of the accelerator server (upstream accelerator), standard library only.

  kv_accel_server.py --port 0 --record FILE [options]
  kv_accel_server.py field RECORD NAME     prints NAME of every request line of RECORD

Speaks the server side of the accelerator protocol as the proxy's side expects it:
requests arrive as an HTTP proxy sees them (absolute URIs), with their headers plain or
in "z;%5d;" frames (deflate primed with the shared header dictionary, one stream per
connection) and the control headers "PQ-Version", "FPF" and "X-Kelvarion-Username".
Every request is checked and recorded as one JSON line; the body is fetched from the
origin (loopback addresses only) and answered plainly or, chunked with "PS-Sizes" and
the last-chunk extension "0; in=%u; out=%u", as framed deflate units ('r', coded
against the reference page that "PQ-Version" names by its MD5 when that body is known)
or as an image ('i': PWC through the pwcenc tool; a JPEG as lossy JPEG 2000 through
djpeg and opj_compress, at about the smallest size (at most MAX_TRIALS tried) whose way back
to the browser (opj_decompress, cjpeg at the proxy's quality, stepped down while larger than
the original) keeps SSIM 0.96 against the original (0.97 below 128x128 pixels); a Flash
movie as the movie container of tools/kvswfpack.py; else passed through). No coded body is
larger than the origin's: an image goes as it came (kind 1), and in auto mode a JPEG too
small for the search to pay, and text whose units would be larger, go as they came.
Every served body is kept under its MD5. When the origin cannot be fetched, the answer
(502, or 504 when the origin did not answer in time; 403 for an origin that is not a
loopback address) names why in "PS-Error": unresolved, unreachable, timeout, closed,
denied or failed, so that the proxy can show its own page for it.

Prints "listening on <port>" and then "control on <port>" on stdout. Control endpoint
(HTTP on 127.0.0.1): GET /health, GET /record, GET /store/<MD5>, POST /seed (body;
answers its MD5), POST /rules (JSON list of rules, replaces the --rule list),
POST /refuse?on=1|0.

A rule is "key=value,..." with keys: match (substring of the URL; empty matches all),
mode (plain, chunked, units, image, auto), fail (close-before-answer, reset,
close-early, broken-unit, bad-chunk, zero-sizes, stall), count (how many requests it
applies to; default unlimited), ps (PS-Sizes value to send instead), ref (use|ignore),
kind (image kind byte: wrap the origin body unchanged under it), dflag (1: flag 'd'),
size (the original's size the image header announces instead of the body's).
The first rule that matches a request decides; --mode is the default mode.
"""
import argparse
import hashlib
import http.client
import http.server
import json
import math
import operator
import os
import re
import shlex
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import urllib.parse
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import kv_frames  # noqa: E402
import kv_standin  # noqa: E402
from kv_standin import is_number  # noqa: E402

MAX_HEADER_BYTES = 20480          # one request header, plain or inflated from its frame
MAX_FIELDS = 199
MAX_REQUEST_BODY = 8 << 20
MAX_CHUNK_LINE = 256
MAX_ORIGIN_BODY = 32 << 20
MAX_SEED_BYTES = 32 << 20
MAX_STORE_BYTES = 256 << 20
MAX_UNIT_INPUT = 8192             # the proxy inflates units into 8 KB of output room
MAX_UNIT_OPTION = 65536           # larger units (--unit-size) make the proxy grow its room
IO_TIMEOUT = 60.0                 # the longest wait for the peer to read or send (nginx's send_timeout)
SEND_PIECE = 65536
ORIGIN_TIMEOUT = 15.0
TOOL_TIMEOUT = 30.0
MAX_REMEMBERED_IMAGES = 512

DICTIONARY = kv_frames.header_dictionary()
FRAME_PREFIX = re.compile(rb"z;( *[0-9]+);")
PQ_VERSION = re.compile(
    r"^2(?P<mode>.*?)(?P<r>r)?(?:p(?P<p>\d+))?(?:j(?P<j>\d+))?(?:m(?P<m>\d+))?(?P<a>a)?(?P<f>f)?"
    r"(?P<s>s)?(?P<n>n)?(?:b(?P<b>[12]))?(?:c(?P<c>[123]))?G(?:#(?P<digest>[^#]*)#)?$")
DIGEST = re.compile(r"^[0-9A-F]{32}$")
TOKEN = re.compile(rb"^[!#$%&'*+.^_`|~0-9A-Za-z-]+$")
HOP_BY_HOP = {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "te", "trailer",
              "upgrade", "content-length"}
CONTROL_HEADERS = {"pq-version", "fpf", "x-kelvarion-username", "pq-ac"}
# The service's own answer headers: an origin's copies never pass, so that no web site
# can steer how the proxy decodes the answer or make it show an error page.
SERVICE_HEADERS = {"ps-sizes", "ps-error"} | CONTROL_HEADERS
MODES = ("plain", "chunked", "units", "image", "auto")
FAILS = ("close-before-answer", "reset", "close-early", "broken-unit", "bad-chunk", "zero-sizes", "stall")


class ProtocolError(Exception):
    pass


def md5_hex(data):
    return hashlib.md5(data).hexdigest().upper()


def origin_failure(error):
    """(status, reason, "PS-Error" value) of an origin that could not be fetched."""
    if isinstance(error, socket.gaierror):
        return 502, "Bad Gateway", "unresolved"
    if isinstance(error, TimeoutError):
        return 504, "Gateway Timeout", "timeout"
    if isinstance(error, (http.client.HTTPException, ConnectionResetError, BrokenPipeError)):
        return 502, "Bad Gateway", "closed"
    if isinstance(error, OSError):
        return 502, "Bad Gateway", "unreachable"
    return 502, "Bad Gateway", "failed"


# ---------------------------------------------------------------- request reading

class Request:
    def __init__(self):
        self.method = self.url = self.version = ""
        self.request_line = ""
        self.headers = []            # (name, value) in order
        self.framed = False
        self.frame_length = 0        # data bytes of the frame
        self.wire_header_bytes = 0
        self.body = b""
        self.notes = []              # protocol findings that did not stop the request

    def get(self, name):
        values = [v for n, v in self.headers if n.lower() == name.lower()]
        return values[0] if values else None

    def count(self, name):
        return sum(1 for n, _ in self.headers if n.lower() == name.lower())


def parse_header(text):
    """Parses a request header (bytes ending in an empty line) into a Request."""
    if any(b > 0x7E or (b < 0x20 and b not in (9, 10, 13)) for b in text):
        raise ProtocolError("header holds bytes that are not ASCII text")
    lines = text.split(b"\r\n")
    if lines[-2:] != [b"", b""]:
        raise ProtocolError("header does not end in an empty line")
    lines = lines[:-2]
    req = Request()
    parts = lines[0].split(b" ")
    if len(parts) != 3 or not parts[0] or not parts[1]:
        raise ProtocolError("bad request line")
    m = re.match(rb"^HTTP/(\d)\.(\d)$", parts[2])
    if not m or not TOKEN.match(parts[0]):
        raise ProtocolError("bad request line")
    req.method, req.url, req.version = (p.decode("ascii") for p in parts)
    req.request_line = lines[0].decode("ascii")
    fields = lines[1:]
    if len(fields) > MAX_FIELDS:
        raise ProtocolError("more than %d header fields" % MAX_FIELDS)
    for line in fields:
        name, sep, value = line.partition(b":")
        if not sep or not TOKEN.match(name):
            raise ProtocolError("bad header field %r" % line[:80].decode("ascii"))
        req.headers.append((name.decode("ascii"), value.strip(b" \t").decode("ascii")))
    return req


class RequestReader:
    """Incremental reader of the requests of one connection (plain or framed headers)."""

    def __init__(self):
        self._buf = bytearray()
        self._scanned = 0            # bytes of a plain header already searched
        self._error = None           # bad input seen behind requests not yet answered
        self._inflater = None
        self._pending = None         # request whose body is being read
        self._body = bytearray()
        self._length = None          # body bytes still expected (Content-Length)
        self._chunked = None         # chunk state: "size", "data", "crlf", "trailer"
        self._chunk_left = 0

    def idle(self):
        return not self._buf and self._pending is None

    def feed(self, data):
        """The requests completed by data. Bad input raises ProtocolError, after the
        requests that were whole before it have been given out (on the next call)."""
        if self._error is not None:
            raise self._error
        self._buf += data
        done = []
        try:
            while True:
                if self._pending is None:
                    req = self._read_header()
                    if req is None:
                        break
                    self._start_body(req)
                if not self._read_body():
                    break
                done.append(self._pending)
                self._pending = None
        except ProtocolError as e:
            if not done:
                raise
            self._error = e
        return done

    def failed(self):
        return self._error is not None

    # Header: a frame when the bytes start with "z;", else plain text up to an empty line.
    def _read_header(self):
        buf = self._buf
        if not buf:
            return None
        if buf[:1] == b"z":
            if len(buf) < 2:
                return None
            if buf[:2] == b"z;":
                return self._read_frame()
        # only the bytes that arrived since the last look are searched and checked
        end = buf.find(b"\r\n\r\n", max(0, self._scanned - 3))
        if end < 0:
            if len(buf) >= MAX_HEADER_BYTES:
                raise ProtocolError("no header end within %d bytes" % MAX_HEADER_BYTES)
            if any(b > 0x7E for b in buf[self._scanned:]):
                raise ProtocolError("header holds bytes that are not ASCII text")
            self._scanned = len(buf)
            return None
        self._scanned = 0
        if end + 4 > MAX_HEADER_BYTES:
            raise ProtocolError("header longer than %d bytes" % MAX_HEADER_BYTES)
        req = parse_header(bytes(buf[:end + 4]))
        req.wire_header_bytes = end + 4
        del buf[:end + 4]
        return req

    def _read_frame(self):
        buf = self._buf
        if len(buf) < 8:
            return None
        m = FRAME_PREFIX.match(bytes(buf[:8]))
        if not m or len(m.group(1)) != 5:     # "%5d": 0 to 99999, blank-padded
            raise ProtocolError("bad header frame prefix %r" % bytes(buf[:8]).decode("latin-1"))
        length = int(m.group(1))
        if len(buf) < 8 + length:
            return None
        data = bytes(buf[8:8 + length])
        del buf[:8 + length]
        notes = []
        if self._inflater is None:
            if len(data) < 6 or (data[1] & 0x20) == 0 or struct.unpack(">I", data[2:6])[0] != zlib.adler32(DICTIONARY):
                notes.append("first header frame is not primed with the header dictionary")
            self._inflater = zlib.decompressobj(15, zdict=DICTIONARY)
        try:
            text = self._inflater.decompress(data, MAX_HEADER_BYTES + 1)
        except zlib.error as e:
            raise ProtocolError("header frame does not inflate: %s" % e)
        if len(text) > MAX_HEADER_BYTES or self._inflater.unconsumed_tail:
            raise ProtocolError("framed header longer than %d bytes" % MAX_HEADER_BYTES)
        if self._inflater.eof:
            raise ProtocolError("header frame ends the deflate stream")
        end = text.find(b"\r\n\r\n")
        if end < 0 or end + 4 != len(text):
            raise ProtocolError("header frame does not hold exactly one header")
        req = parse_header(text)
        req.framed, req.frame_length, req.wire_header_bytes = True, length, 8 + length
        req.notes += notes
        return req

    def _start_body(self, req):
        self._pending, self._body = req, bytearray()
        self._length, self._chunked = 0, None
        te = req.get("Transfer-Encoding")
        cl = req.get("Content-Length")
        if te is not None and te.lower() != "identity":
            if te.lower() != "chunked":
                raise ProtocolError("unsupported transfer coding %r" % te)
            self._chunked, self._length = "size", None
        elif cl is not None:
            if not is_number(cl) or req.count("Content-Length") != 1:
                raise ProtocolError("bad Content-Length %r" % cl)
            if int(cl) > MAX_REQUEST_BODY:
                raise ProtocolError("request body longer than %d bytes" % MAX_REQUEST_BODY)
            self._length = int(cl)

    def _read_body(self):
        """True when the pending request's body is complete."""
        buf = self._buf
        if self._chunked is None:
            take = min(self._length, len(buf))
            self._body += buf[:take]
            del buf[:take]
            self._length -= take
            if self._length:
                return False
            self._pending.body = bytes(self._body)
            return True
        while True:
            if self._chunked in ("size", "trailer", "crlf"):
                end = buf.find(b"\r\n")
                if end < 0:
                    if len(buf) > MAX_CHUNK_LINE:
                        raise ProtocolError("chunk line longer than %d bytes" % MAX_CHUNK_LINE)
                    return False
                line = bytes(buf[:end])
                del buf[:end + 2]
                if self._chunked == "crlf":
                    if line:
                        raise ProtocolError("chunk data not followed by CR LF")
                    self._chunked = "size"
                elif self._chunked == "trailer":
                    if not line:
                        self._pending.body = bytes(self._body)
                        return True
                else:
                    size = line.split(b";", 1)[0].strip()
                    if not size or not re.match(rb"^[0-9A-Fa-f]{1,8}$", size):
                        raise ProtocolError("bad chunk size line")
                    self._chunk_left = int(size, 16)
                    if len(self._body) + self._chunk_left > MAX_REQUEST_BODY:
                        raise ProtocolError("request body longer than %d bytes" % MAX_REQUEST_BODY)
                    self._chunked = "data" if self._chunk_left else "trailer"
            else:
                take = min(self._chunk_left, len(buf))
                self._body += buf[:take]
                del buf[:take]
                self._chunk_left -= take
                if self._chunk_left:
                    return False
                self._chunked = "crlf"


def parse_pq_version(value):
    """The parts of a "PQ-Version" value, or None when it does not have the form."""
    m = PQ_VERSION.match(value)
    if not m:
        return None
    out = {k: v for k, v in m.groupdict().items() if v is not None}
    for flag in ("r", "a", "f", "s", "n"):
        if flag in out:
            out[flag] = True
    return out


def check_request(req, role):
    """Protocol findings about a request, as short texts."""
    errors = list(req.notes)
    if not re.match(r"^(http|ftp)://", req.url, re.I):
        errors.append("request URI is not in absolute form")
    for name in ("DestIP", "DestPort", "SrcExe", "Te"):
        if req.count(name):
            errors.append("%s header reached the server" % name)
    conn, proxy_conn = req.get("Connection"), req.get("Proxy-Connection")
    if conn is None or proxy_conn is None or conn.lower() != proxy_conn.lower():
        errors.append("Connection and Proxy-Connection do not both say the same")
    pq, fpf, user = req.get("PQ-Version"), req.get("FPF"), req.get("X-Kelvarion-Username")
    if role == "upstream":
        for name in ("PQ-Version", "FPF", "X-Kelvarion-Username"):
            if req.count(name):
                errors.append("%s sent to the second upstream" % name)
        return errors
    if pq is None:
        errors.append("no PQ-Version")
    else:
        if req.count("PQ-Version") > 1:
            errors.append("PQ-Version more than once")
        parsed = parse_pq_version(pq)
        if parsed is None:
            errors.append("malformed PQ-Version %r" % pq)
        elif "digest" in parsed and not DIGEST.match(parsed["digest"]):
            errors.append("PQ-Version names a digest that is not 32 upper-case hex digits")
    if user is None:
        errors.append("no X-Kelvarion-Username")
    elif req.count("X-Kelvarion-Username") > 1:
        errors.append("X-Kelvarion-Username more than once")
    if fpf is not None and (not is_number(fpf) or int(fpf) < 1):
        errors.append("FPF is not a positive number: %r" % fpf)
    return errors


# ---------------------------------------------------------------- answer building

class BodyStore:
    """Bodies under their MD5 (upper-case hex), in memory and optionally in a folder."""

    def __init__(self, folder=None):
        self._lock = threading.Lock()
        self._bodies = {}
        self._bytes = 0
        self._folder = folder
        if folder:
            os.makedirs(folder, exist_ok=True)

    def load_folder(self, folder):
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            if os.path.isfile(path) and os.path.getsize(path) <= MAX_SEED_BYTES:
                with open(path, "rb") as f:
                    self.put(f.read())

    def put(self, body):
        digest = md5_hex(body)
        with self._lock:
            if digest not in self._bodies and self._bytes + len(body) <= MAX_STORE_BYTES:
                self._bodies[digest] = body
                self._bytes += len(body)
                if self._folder:
                    with open(os.path.join(self._folder, digest), "wb") as f:
                        f.write(body)
        return digest

    def get(self, digest):
        with self._lock:
            return self._bodies.get(digest)


def encode_units(body, reference=None, unit_input=MAX_UNIT_INPUT, broken=False):
    """Framed deflate units ending in a zero length. With a reference, a unit is coded
    against the dictionary window that best surrounds the unit's place in the body; the
    stream goes on (dictionary byte 0) while the current window still does."""
    wins = kv_frames.windows(len(reference)) if reference else []
    out = bytearray()
    comp, current = None, None
    for off in range(0, len(body), unit_input):
        piece = body[off:off + unit_input]
        if wins:
            def margin(i):
                start, length = wins[i - 1]
                return min(off - start, start + length - (off + len(piece)))
            if comp is None or margin(current) < 0:
                n = max(range(1, len(wins) + 1), key=margin)
                start, length = wins[n - 1]
                comp = zlib.compressobj(9, zlib.DEFLATED, 15, 9, zlib.Z_DEFAULT_STRATEGY,
                                        zdict=reference[start:start + length])
                dict_byte, current = n, n
            else:
                dict_byte = 0
        else:
            if comp is None:
                comp = zlib.compressobj(9, zlib.DEFLATED, 15, 9)
            dict_byte = 0
        data = comp.compress(piece) + comp.flush(zlib.Z_SYNC_FLUSH)
        if len(data) + 3 > 0xFFFF:
            raise ValueError("a unit of %d body bytes does not fit its 16-bit length" % len(piece))
        if broken and off == 0:
            dict_byte = 0x80                      # a dictionary byte the proxy must refuse
        out += struct.pack("<HB", len(data) + 3, dict_byte) + data
    out += b"\0\0"
    return bytes(out)


def chunked(payload, chunk_size, size_in, size_out, fail=None):
    out = bytearray()
    for off in range(0, len(payload), chunk_size):
        piece = payload[off:off + chunk_size]
        out += b"%X\r\n" % len(piece) + piece + b"\r\n"
        if fail == "bad-chunk" and off == 0:
            out += b"this is not a chunk size\r\n" + b"x" * 64
            return bytes(out)
    if fail == "zero-sizes":
        size_in = size_out = 0
    out += b"0; in=%u; out=%u\r\n\r\n" % (size_in, size_out)
    return bytes(out)


def pwc_encoder(setting):
    """The PWC encoder's command as a list: "PROGRAM" (run as PROGRAM IN OUT) or a
    command with "{in}" and "{out}" ("{in}" alone: the PWC is read from its stdout)."""
    setting = setting or os.environ.get("KV_PWCENC")
    if setting:
        argv = shlex.split(setting)
        return argv if argv and shutil.which(argv[0]) else None
    found = find_tool("pwcenc")
    return [found] if found else None


def find_tool(name, explicit=None):
    if explicit:
        return explicit if os.access(explicit, os.X_OK) else None
    # tools/, then the checkout's builds (run.sh builds into build/)
    for candidate in (os.path.join(HERE, name), os.path.join(HERE, name, name),
                      os.path.join(HERE, "..", "build", "bin", name)):
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    return shutil.which(name)


def run_tool(argv, out=False):
    """Runs an image tool; its output when `out`. The output is always read through a pipe:
    a wait on the pipe ends when the tool does, where a wait with a time-out alone would poll
    at growing steps (up to 50 ms a step, as long again as a tool's run)."""
    stdout = subprocess.run(argv, check=True, timeout=TOOL_TIMEOUT, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    return stdout if out else None


def movie_payload(body, tools):
    """(4, container, note) for a Flash movie: the service's movie container (tools/kvswfpack.py)."""
    import kvswfpack
    pwcenc = tools.get("pwcenc")
    if pwcenc and any("{in}" in a for a in pwcenc):
        pwcenc = None          # the movie form needs the encoder called as PROGRAM [options] IN OUT
    packer = kvswfpack.Packer(pwcenc, tools.get("opj_compress"), tools.get("djpeg"))
    try:
        return 4, packer.pack(body), "; ".join(["kvswfpack"] + packer.notes)
    except (OSError, kvswfpack.PackError) as e:
        return 1, body, "movie not packed: %s" % e


def image_payload(body, tools, image_level=0, auto=False):
    """(kind, payload, note) for an image body: PWC for GIF, JPEG 2000 for JPEG, the movie
    container for a Flash movie, else 1. No payload is larger than the body: an image whose
    coded form would be goes as it came (kind 1). In auto mode a JPEG too small for the
    rate search to pay goes as it came too."""
    if body[:3] in (b"FWS", b"CWS") and tools:
        return movie_payload(body, tools)
    if auto and body[:2] == b"\xff\xd8" and len(body) < MIN_SEARCH_BYTES:
        return 1, body, "passed through: a JPEG of %d bytes, too small for the rate search to pay" % len(body)
    with tempfile.TemporaryDirectory(prefix="kvaccel") as tmp:
        src = os.path.join(tmp, "in")
        with open(src, "wb") as f:
            f.write(body)
        try:
            if body[:4] == b"GIF8" and tools.get("pwcenc"):
                out = os.path.join(tmp, "out.pwc")
                argv = [a.replace("{in}", src).replace("{out}", out) for a in tools["pwcenc"]]
                if not any("{in}" in a for a in tools["pwcenc"]):
                    argv += [src, out]
                if any("{in}" in a for a in tools["pwcenc"]) and not any("{out}" in a for a in tools["pwcenc"]):
                    with open(out, "wb") as f:   # the encoder writes to its stdout
                        subprocess.run(argv, check=True, timeout=TOOL_TIMEOUT, stdin=subprocess.DEVNULL,
                                       stdout=f, stderr=subprocess.DEVNULL)
                else:
                    run_tool(argv)
                with open(out, "rb") as f:
                    pwc = f.read()
                if len(pwc) > len(body):
                    return 1, body, "passed through: PWC of %d bytes is larger" % len(pwc)
                return 2, pwc, "pwcenc"
            if body[:2] == b"\xff\xd8" and all(tools.get(t) for t in JPEG_TOOLS):
                return JpegRecoder(tools, tmp, client_jpeg_quality(image_level)).recode(src, len(body))
        except (OSError, ValueError, subprocess.SubprocessError) as e:
            return 1, body, "image tool failed: %s" % e
    return 1, body, "passed through"


# ---------------------------------------------------------------- JPEG as lossy JPEG 2000

JPEG_TOOLS = ("djpeg", "cjpeg", "opj_compress", "opj_decompress")
SSIM_GOAL = 0.96                   # of the stand-in's own measure; leaves room for other measures' 0.95
SSIM_GOAL_SMALL = 0.97             # a picture of few windows: the measure is rougher
SMALL_PICTURE = 128 * 128          # pixels
# In auto mode a smaller JPEG goes as it came: it crosses a 56 kbit/s link in 0.3 s,
# about what the search costs, and such small pictures seldom keep their look at a lower
# rate anyway.
MIN_SEARCH_BYTES = 2048
SMALLEST_SHARE = 64                # the smallest code-stream tried: 1/64 of the original's size
FIRST_SHARE = 0.3                  # the first size tried: about what a web page's photos need
MAX_TRIALS = 4                     # code-stream sizes tried per picture
CLOSE_ENOUGH = math.log(1.25)      # the search ends with the smallest good size known this closely
SSIM_PER_STEP = 0.04               # how much the measure moves when the size changes by a factor e,
                                   # about: the first step down from a size that keeps the picture


def client_jpeg_quality(image_level):
    """The JPEG quality the proxy converts JPEG 2000 back at, for the image level it
    sends after "p", "j" or "m" in PQ-Version (twice ImageLoss): 95, 85, 75; libjpeg's
    default 75 for anything lower."""
    q = 105 - 5 * image_level
    q = q if image_level > 2 and q < 96 else 95
    return max(q, 75)


def client_quality_steps(quality):
    """The qualities the proxy tries, in order, until the JPEG is no larger than the
    original: its own, then ten lower each time, down to 25."""
    return list(range(quality, 24, -10))


def read_pnm(data):
    """(width, height, channels, samples) of a binary PGM or PPM with 8-bit samples."""
    m = re.match(rb"^P([56])(?:\s+(?:#[^\n]*\n\s*)*(\d+)){1}\s+(\d+)\s+(\d+)\s", data)
    if not m or m.group(4) != b"255":
        raise ValueError("not an 8-bit binary PNM")
    width, height, channels = int(m.group(2)), int(m.group(3)), 1 if m.group(1) == b"5" else 3
    samples = data[m.end():m.end() + width * height * channels]
    if len(samples) != width * height * channels:
        raise ValueError("PNM cut short")
    return width, height, channels, samples


def luma(channels, samples):
    """The brightness plane as a list of ints: the grey samples, or (R + 2G + B) for colour
    (so its peak is 1020)."""
    if channels == 1:
        return list(samples), 255
    r, g, b = samples[0::3], samples[1::3], samples[2::3]
    return list(map(operator.add, map(operator.add, r, b), map(operator.add, g, g))), 1020


class Ssim:
    """Mean structural similarity against one reference plane (a list of ints, row-major)
    over 8x8 windows that step 4 pixels; an image smaller than one window is one window.
    The reference's own sums are made once, for all the planes compared with it."""

    def __init__(self, a, width, height, peak=255):
        self.a, self.width, self.height = a, width, height
        self.c1, self.c2 = (0.01 * peak) ** 2, (0.03 * peak) ** 2
        self.cw, self.ch = width // 4, height // 4
        if self.whole():
            self.sx, self.sxx = sum(a), sum(map(operator.mul, a, a))
            return
        # per strip of 4 rows: the sums of x and x*x over 4x4 cells, then over pairs of cells
        self.strips = []
        for strip in range(self.ch):
            rows = [a[row * width:(row + 1) * width] for row in range(strip * 4, strip * 4 + 4)]
            sx = self.cells(self.column_sums(rows))
            sxx = self.cells(self.column_sums([list(map(operator.mul, r, r)) for r in rows]))
            self.strips.append((rows, self.pairs(sx), self.pairs(sxx)))

    def whole(self):
        return self.cw < 2 or self.ch < 2

    def column_sums(self, rows):
        add = operator.add
        total = rows[0]
        for r in rows[1:]:
            total = list(map(add, total, r))
        return total

    def cells(self, s):  # sums of 4 neighbouring columns
        add, span = operator.add, self.cw * 4
        return list(map(add, map(add, s[0:span:4], s[1:span:4]), map(add, s[2:span:4], s[3:span:4])))

    @staticmethod
    def pairs(c):  # pairs of neighbouring cells across
        return list(map(operator.add, c[:-1], c[1:]))

    def score(self, b):
        add, mul, width = operator.add, operator.mul, self.width
        if self.whole():
            return self.window(len(b), self.sx, sum(b), self.sxx, sum(map(mul, b, b)),
                               sum(map(mul, self.a, b)))
        total, count, above = 0.0, 0, None
        for strip, (rows_a, sx, sxx) in enumerate(self.strips):
            rows_b = [b[row * width:(row + 1) * width] for row in range(strip * 4, strip * 4 + 4)]
            sy = self.pairs(self.cells(self.column_sums(rows_b)))
            syy = self.pairs(self.cells(self.column_sums([list(map(mul, r, r)) for r in rows_b])))
            sxy = self.pairs(self.cells(self.column_sums([list(map(mul, p, q)) for p, q in zip(rows_a, rows_b)])))
            current = (sx, sy, sxx, syy, sxy)
            if above is not None:
                windows = [map(add, p, q) for p, q in zip(above, current)]
                for wx, wy, wxx, wyy, wxy in zip(*windows):
                    total += self.window(64, wx, wy, wxx, wyy, wxy)
                    count += 1
            above = current
        return total / count

    def window(self, n, sx, sy, sxx, syy, sxy):
        c1, c2 = self.c1, self.c2
        mx, my = sx / n, sy / n
        vx, vy, cov = sxx / n - mx * mx, syy / n - my * my, sxy / n - mx * my
        return ((2 * mx * my + c1) * (2 * cov + c2)) / ((mx * mx + my * my + c1) * (vx + vy + c2))


class JpegRecoder:
    """A JPEG as lossy JPEG 2000 at about the smallest size whose journey back keeps the
    picture: the proxy decodes the code-stream and writes a JPEG at its quality, stepping
    down while that JPEG is larger than the original; what the browser gets must keep
    SSIM_GOAL against the original's pixels, and the code-stream must not be larger than
    the original. The sizes are searched on a log scale, from a first guess, stepping by
    how far the measure lies from its goal and then between the closest sizes that keep
    and spoil the picture; at most MAX_TRIALS sizes are tried."""

    def __init__(self, tools, tmp, quality):
        self.tools, self.tmp, self.quality = tools, tmp, quality

    def path(self, name):
        return os.path.join(self.tmp, name)

    def run(self, argv, out=None):
        return run_tool(argv, out=bool(out))

    def recode(self, src, size):
        with open(src, "rb") as f:
            original = f.read()
        width, height, channels, samples = read_pnm(self.run([self.tools["djpeg"], "-pnm", src], out=True))
        raw = self.path("in.pgm" if channels == 1 else "in.ppm")
        with open(raw, "wb") as f:
            f.write(b"P%d\n%d %d\n255\n" % (5 if channels == 1 else 6, width, height) + samples)
        reference, peak = luma(channels, samples)
        measure = Ssim(reference, width, height, peak)
        goal = SSIM_GOAL_SMALL if width * height < SMALL_PICTURE else SSIM_GOAL
        # every resolution level halves the picture: at most what the smaller side allows
        levels = max(1, min(6, min(width, height).bit_length()))
        lowest, highest = math.log(max(size / SMALLEST_SHARE, 64)), math.log(size)
        best, keeps, spoils, tried = None, None, None, []   # keeps/spoils: (log size, score)
        x = min(max(math.log(size * FIRST_SHARE), lowest), highest)
        for _ in range(MAX_TRIALS):
            trial = self.trial(raw, len(samples), math.exp(x), levels, size, measure, goal, channels)
            tried.append("%d:%.3f" % (trial[1], trial[2]))
            if trial[0] is not None:
                if best is None or len(trial[0]) < len(best[0]):
                    best = trial
                keeps = (x, trial[2])
            elif trial[1] > size:          # larger than the original: smaller
                keeps = (x, None)
            else:
                spoils = (x, trial[2])
            if keeps is None:              # every size so far spoils it: larger, up to the original's
                if x >= highest:
                    break
                x = min(highest, x + 1.0)
            elif spoils is None:           # every size so far keeps it: smaller
                if x <= lowest:
                    break
                margin = (keeps[1] - goal) if keeps[1] is not None else 0.0
                x = max(lowest, keeps[0] - min(max(margin / SSIM_PER_STEP, 0.5), 1.5))
            else:
                if keeps[0] - spoils[0] < CLOSE_ENOUGH:
                    break
                share = 0.5
                if keeps[1] is not None and keeps[1] > spoils[1]:
                    share = min(max((goal - spoils[1]) / (keeps[1] - spoils[1]), 0.25), 0.75)
                x = spoils[0] + share * (keeps[0] - spoils[0])
        if best is None:
            return 1, original, "passed through: no code-stream keeps the picture (%s)" % " ".join(tried)
        return 3, best[0], "opj_compress lossy %d bytes, client JPEG q%d %d bytes, SSIM %.4f (%s)" % (
            len(best[0]), best[3], best[4], best[2], " ".join(tried))

    def trial(self, raw, raw_bytes, target, levels, size, measure, goal, channels):
        """(code-stream or None when it fails, its size, SSIM, client quality, client JPEG size)."""
        out, back = self.path("out.j2k"), self.path("back.pgm" if channels == 1 else "back.ppm")
        ratio = max(1.0, raw_bytes / target)
        self.run([self.tools["opj_compress"], "-i", raw, "-o", out, "-n", str(levels), "-I",
                  "-r", "%.3f" % ratio])
        with open(out, "rb") as f:
            code = f.read()
        if len(code) > size:
            return None, len(code), 0.0, 0, 0
        self.run([self.tools["opj_decompress"], "-i", out, "-o", back])
        for quality in client_quality_steps(self.quality):
            jpeg = self.run([self.tools["cjpeg"], "-quality", str(quality), back], out=True)
            if len(jpeg) <= size:
                break
        jpeg_path = self.path("client.jpg")
        with open(jpeg_path, "wb") as f:
            f.write(jpeg)
        _, _, _, got = read_pnm(self.run([self.tools["djpeg"], "-pnm", jpeg_path], out=True))
        score = measure.score(luma(channels, got)[0])
        return (code if score >= goal else None), len(code), score, quality, len(jpeg)


def image_level(pq):
    """The image level the proxy sends in PQ-Version (the number after "p", "j" or "m")."""
    for letter in ("j", "m", "p"):
        if pq.get(letter):
            return int(pq[letter])
    return 0


def image_header(kind, size):
    return struct.pack("<BI", kind, size & 0xFFFFFFFF) + b"\0" * 7


# ---------------------------------------------------------------- rules

class Rule:
    KEYS = ("match", "mode", "fail", "count", "ps", "ref", "kind", "dflag", "size")

    def __init__(self, spec):
        if isinstance(spec, str):
            spec = dict(item.split("=", 1) for item in spec.split(",") if item)
        unknown = set(spec) - set(self.KEYS)
        if unknown:
            raise ValueError("unknown rule keys %s" % sorted(unknown))
        self.match = str(spec.get("match", ""))
        self.mode = spec.get("mode")
        self.fail = spec.get("fail")
        self.count = int(spec.get("count", -1))
        self.ps = spec.get("ps")
        self.ref = spec.get("ref", "use")
        self.kind = int(spec["kind"]) if spec.get("kind") not in (None, "") else None
        self.dflag = str(spec.get("dflag", "0")) == "1"
        self.size = int(spec["size"]) if spec.get("size") not in (None, "") else None
        if self.mode is not None and self.mode not in MODES:
            raise ValueError("unknown mode %r" % self.mode)
        if self.fail is not None and self.fail not in FAILS:
            raise ValueError("unknown failure %r" % self.fail)
        if self.ref not in ("use", "ignore"):
            raise ValueError("ref is use or ignore")
        if self.kind is not None and not 0 <= self.kind <= 255:
            raise ValueError("kind is a byte")
        if self.size is not None and not 0 <= self.size <= 0xFFFFFFFF:
            raise ValueError("size is a 32-bit count")


class Rules:
    def __init__(self, default_mode, specs):
        self._lock = threading.Lock()
        self.default_mode = default_mode
        self._rules = [Rule(s) for s in specs]

    def replace(self, specs):
        rules = [Rule(s) for s in specs]
        with self._lock:
            self._rules = rules

    def pick(self, url):
        with self._lock:
            for rule in self._rules:
                if rule.count != 0 and rule.match in url:
                    if rule.count > 0:
                        rule.count -= 1
                    return rule
        return Rule({})


# ---------------------------------------------------------------- the server

class AcceleratorServer:
    def __init__(self, args):
        self.args = args
        self.record = kv_standin.Recorder(args.record)
        self.store = BodyStore(args.store)
        for folder in args.seed or []:
            self.store.load_folder(folder)
        self.rules = Rules(args.mode, args.rule or [])
        self.override = kv_standin.parse_host_port(args.origin_override) if args.origin_override else None
        self.tools = {"pwcenc": pwc_encoder(args.pwcenc)}
        self.tools.update((name, find_tool(name)) for name in JPEG_TOOLS)
        if args.no_image_tools:
            self.tools = {}
        self.listener = kv_standin.Listener(args.port, refuse=args.refuse, host=args.host)
        self.lifetime = None
        self._serial = 0
        self._serial_lock = threading.Lock()
        self._images = {}
        self._image_lock = threading.Lock()

    def next_id(self):
        with self._serial_lock:
            self._serial += 1
            return self._serial

    def serve(self, lifetime):
        self.lifetime = lifetime
        while not lifetime.stop.is_set():
            conn = self.listener.accept(kv_standin.ACCEPT_POLL_SECONDS)
            if conn is not None:
                threading.Thread(target=self.connection, args=(conn,), daemon=True).start()

    # One connection: requests in order; keep-alive as the proxy asks.
    def connection(self, sock):
        conn_id = self.next_id()
        reader = RequestReader()
        deflater = None
        sock.settimeout(self.args.idle_timeout)
        try:
            while True:
                try:
                    data = sock.recv(65536)
                except (socket.timeout, OSError):
                    return
                if not data:
                    if not reader.idle():
                        self.record.write({"event": "error", "conn": conn_id,
                                           "errors": ["connection closed inside a request"]})
                    return
                try:
                    requests = reader.feed(data)
                except ProtocolError as e:
                    self.record.write({"event": "error", "conn": conn_id, "errors": [str(e)]})
                    self.send(sock, self.simple_answer(400, "Bad Request", str(e), close=True))
                    return
                for req in requests:
                    sock.settimeout(self.args.io_timeout)
                    keep, deflater = self.answer(sock, conn_id, req, deflater)
                    if not keep:
                        return
                    sock.settimeout(self.args.idle_timeout)
                if reader.failed():
                    try:
                        reader.feed(b"")
                    except ProtocolError as e:
                        self.record.write({"event": "error", "conn": conn_id, "errors": [str(e)]})
                        self.send(sock, self.simple_answer(400, "Bad Request", str(e), close=True))
                    return
        finally:
            try:
                sock.close()
            except OSError:
                pass

    @staticmethod
    def send(sock, data):
        """Sends all of data; the socket's timeout bounds each wait for room, not the whole
        answer (a large answer over a slow link takes longer than any one wait)."""
        view = memoryview(data)
        try:
            while view:
                view = view[sock.send(view[:SEND_PIECE]):]
            return True
        except OSError:
            return False

    @staticmethod
    def simple_answer(status, reason, text, close, failure=None):
        body = (text + "\n").encode("utf-8", "replace")
        named = b"PS-Error: %s\r\n" % failure.encode() if failure else b""
        return (b"HTTP/1.1 %d %s\r\n%sContent-Type: text/plain\r\nContent-Length: %d\r\nConnection: %s\r\n\r\n"
                % (status, reason.encode(), named, len(body), b"close" if close else b"keep-alive")) + body

    def answer(self, sock, conn_id, req, deflater):
        """Answers one request; returns (keep the connection, header deflater)."""
        entry = {"event": "request", "conn": conn_id, "request_line": req.request_line,
                 "method": req.method, "url": req.url, "version": req.version,
                 "headers": [[n, v] for n, v in req.headers], "framed": req.framed,
                 "frame_length": req.frame_length, "header_bytes": req.wire_header_bytes,
                 "body_length": len(req.body), "body_md5": md5_hex(req.body),
                 "pq_version": req.get("PQ-Version"), "fpf": req.get("FPF"),
                 "username": req.get("X-Kelvarion-Username"),
                 "connection": req.get("Connection"), "proxy_connection": req.get("Proxy-Connection"),
                 "accept_encoding": req.get("Accept-Encoding")}
        pq = parse_pq_version(req.get("PQ-Version") or "") if req.get("PQ-Version") else None
        entry["pq"] = pq
        entry["errors"] = check_request(req, self.args.role)
        keep = self.keep_alive(req)
        rule = self.rules.pick(req.url)
        entry["fail"] = rule.fail
        # The record is written before the answer goes out: once a client holds the
        # answer, the record holds the request.
        if rule.fail in ("close-before-answer", "reset"):
            entry["status"] = None
            self.record.write(entry)
            if rule.fail == "reset":
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return False, deflater
        try:
            head, payload, keep = self.build(req, rule, entry, keep)
        except Exception as e:  # recorded, then the connection ends
            entry["errors"].append("stand-in failure: %r" % e)
            self.record.write(entry)
            raise
        framed = self.args.response_headers == "framed" or (
            self.args.response_headers == "auto" and req.framed)
        entry["response_framed"] = framed
        if framed:
            if deflater is None:
                deflater = zlib.compressobj(6, zlib.DEFLATED, 15, 8, zlib.Z_DEFAULT_STRATEGY, zdict=DICTIONARY)
            data = deflater.compress(head) + deflater.flush(zlib.Z_SYNC_FLUSH)
            head = b"z;%5d;" % len(data) + data
        self.record.write(entry)
        if rule.fail == "close-early":
            self.send(sock, head + payload[:len(payload) // 2])
            return False, deflater
        if rule.fail == "stall":
            self.send(sock, head)
            self.lifetime.stop.wait(self.args.stall_seconds)
            return False, deflater
        return self.send(sock, head + payload) and keep, deflater

    @staticmethod
    def keep_alive(req):
        tokens = ",".join(v for n, v in req.headers if n.lower() in ("connection", "proxy-connection")).lower()
        if "close" in tokens:
            return False
        return req.version == "HTTP/1.1" or "keep-alive" in tokens

    def build(self, req, rule, entry, keep):
        """(response header bytes, body bytes, keep-alive) for a request."""
        url = urllib.parse.urlsplit(req.url)
        if url.scheme.lower() != "http" or not url.hostname:
            status = 501 if url.scheme.lower() == "ftp" else 400
            entry["status"] = status
            return self.split_simple(status, "Not Implemented" if status == 501 else "Bad Request",
                                     "only absolute http:// requests are served", keep)
        try:
            target = self.override or (url.hostname, url.port or 80)
            status, reason, headers, body = self.fetch(req, url, target)
        except PermissionError as e:
            entry["errors"].append(str(e))
            entry["status"] = 403
            return self.split_simple(403, "Forbidden", str(e), keep, "denied")
        except (OSError, http.client.HTTPException, ValueError) as e:
            entry["origin_error"] = str(e)
            status, reason, failure = origin_failure(e)
            entry["status"] = status
            return self.split_simple(status, reason, "origin: %s" % e, keep, failure)
        entry["status"] = status
        entry["origin_length"] = len(body)
        entry["origin_md5"] = self.store.put(body) if body else md5_hex(b"")
        ctype = next((v for n, v in headers if n.lower() == "content-type"), "")
        mode = rule.mode or self.rules.default_mode
        auto = mode == "auto"
        if mode == "auto":
            if ctype.lower().startswith("image/") or \
                    ctype.split(";")[0].strip().lower() == "application/x-shockwave-flash":
                mode = "image"
            elif re.match(r"^(text/|application/(x-)?(javascript|json|xml))", ctype.lower()):
                mode = "units"
            else:
                mode = "chunked"
        no_body = req.method == "HEAD" or status < 200 or status in (204, 304)
        if no_body or self.args.role == "upstream":
            mode = "plain"
        if rule.kind is not None:
            mode = "image"
        entry["mode"] = mode
        lines = ["HTTP/1.1 %d %s" % (status, reason or "OK")]
        dropped = [n for n, _ in headers if n.lower() in SERVICE_HEADERS]
        if dropped:
            entry["dropped_origin_headers"] = dropped
        lines += ["%s: %s" % (n, v) for n, v in headers
                  if n.lower() not in HOP_BY_HOP and n.lower() not in SERVICE_HEADERS]
        if mode == "plain":
            if not no_body:
                lines.append("Content-Length: %d" % len(body))
            payload = b"" if no_body else body
        else:
            payload, code = self.code_body(req, rule, entry, mode, body, auto)
            if rule.ps is not None:
                code = rule.ps
            entry["ps_sizes"] = code
            lines += ["Transfer-Encoding: chunked", "PS-Sizes: %s" % code]
            payload = chunked(payload, self.args.chunk_size, len(body), len(payload), rule.fail)
        lines.append("Connection: %s" % ("keep-alive" if keep else "close"))
        if rule.fail == "close-early":
            keep = False
        head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        entry["response_header"] = head.decode("latin-1")
        return head, payload, keep

    def code_body(self, req, rule, entry, mode, body, auto=False):
        flag = "d" if rule.dflag else ""
        if mode == "chunked":
            return body, "2b0" + flag
        if mode == "units":
            reference = None
            pq = entry.get("pq") or {}
            digest = pq.get("digest")
            if digest:
                reference = self.store.get(digest) if rule.ref == "use" else None
                reference = reference or None
                entry["reference"] = {"digest": digest, "found": reference is not None}
            coded = encode_units(body, reference, self.args.unit_size, rule.fail == "broken-unit")
            entry["units_length"] = len(coded)
            if auto and len(coded) > len(body):
                entry["mode"], entry["units_note"] = "chunked", "passed through: the units are larger than the body"
                return body, "2b0" + flag
            return coded, ("2r1" if reference else "2r0") + flag
        if rule.kind is not None:
            kind, payload, note = rule.kind, body, "wrapped as kind %d" % rule.kind
        else:
            kind, payload, note = self.image(body, image_level(entry.get("pq") or {}), auto)
        entry["image"] = {"kind": kind, "note": note, "payload_length": len(payload)}
        return image_header(kind, len(body) if rule.size is None else rule.size) + payload, "2i0" + flag

    def image(self, body, level, auto=False):
        """image_payload, remembered per body, image level and mode (the work is repeated
        otherwise on every visit)."""
        key = (md5_hex(body), level, auto)
        with self._image_lock:
            if key in self._images:
                return self._images[key]
        answer = image_payload(body, self.tools, level, auto)
        with self._image_lock:
            if len(self._images) >= MAX_REMEMBERED_IMAGES:
                self._images.pop(next(iter(self._images)))
            self._images[key] = answer
        return answer

    def split_simple(self, status, reason, text, keep, failure=None):
        data = self.simple_answer(status, reason, text, not keep, failure)
        end = data.index(b"\r\n\r\n") + 4
        return data[:end], data[end:], keep

    def fetch(self, req, url, target):
        host, port = target
        if not kv_standin.is_loopback(host):
            raise PermissionError("refused: origin %s is not a loopback address" % host)
        path = url.path or "/"
        if url.query:
            path += "?" + url.query
        conn = http.client.HTTPConnection("127.0.0.1" if host.lower() == "localhost" else host, port,
                                          timeout=self.args.origin_timeout)
        try:
            conn.putrequest(req.method, path, skip_host=True, skip_accept_encoding=True)
            has_host = False
            for name, value in req.headers:
                low = name.lower()
                if low in HOP_BY_HOP or low in CONTROL_HEADERS or low == "expect":
                    continue
                has_host = has_host or low == "host"
                conn.putheader(name, value)
            if not has_host:
                conn.putheader("Host", url.netloc)
            conn.putheader("Connection", "close")
            if req.body or req.method in ("POST", "PUT"):
                conn.putheader("Content-Length", str(len(req.body)))
            conn.endheaders(req.body or None)
            resp = conn.getresponse()
            body = resp.read(MAX_ORIGIN_BODY + 1)
            if len(body) > MAX_ORIGIN_BODY:
                raise ValueError("origin body longer than %d bytes" % MAX_ORIGIN_BODY)
            return resp.status, resp.reason, resp.getheaders(), body
        finally:
            conn.close()


class ControlHandler(http.server.BaseHTTPRequestHandler):
    server_version = "kv-accel-control"

    def log_message(self, *args):
        pass

    def reply(self, status, body, ctype="text/plain"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def read_body(self):
        length = self.headers.get("Content-Length", "0")
        if not is_number(length) or int(length) > MAX_SEED_BYTES:
            raise ValueError("bad or too long body")
        return self.rfile.read(int(length))

    def do_GET(self):
        accel = self.server.accel
        if self.path == "/health":
            self.reply(200, b"ok\n")
        elif self.path == "/record":
            self.reply(200, accel.record.text().encode(), "application/x-ndjson")
        elif self.path.startswith("/store/"):
            body = accel.store.get(self.path[len("/store/"):])
            self.reply(200, body, "application/octet-stream") if body is not None else self.reply(404, b"unknown\n")
        else:
            self.reply(404, b"unknown\n")

    def do_POST(self):
        accel = self.server.accel
        try:
            body = self.read_body()
            url = urllib.parse.urlsplit(self.path)
            if url.path == "/seed":
                self.reply(200, accel.store.put(body).encode() + b"\n")
            elif url.path == "/rules":
                specs = json.loads(body.decode("utf-8") or "[]")
                if not isinstance(specs, list):
                    raise ValueError("a JSON list of rules is expected")
                accel.rules.replace(specs)
                self.reply(200, b"%d\n" % len(specs))
            elif url.path == "/refuse":
                on = urllib.parse.parse_qs(url.query).get("on", ["1"])[0] == "1"
                accel.listener.set_refusing(on)
                self.reply(200, b"refusing\n" if on else b"accepting\n")
            else:
                self.reply(404, b"unknown\n")
        except (ValueError, TypeError, AttributeError, OSError) as e:
            self.reply(400, ("%s\n" % e).encode())


def print_field(record, name):
    with open(record, encoding="utf-8") as f:
        for line in f:
            entry = json.loads(line)
            if entry.get("event") != "request":
                continue
            value = entry.get(name)
            print(value if isinstance(value, str) else json.dumps(value))
    return 0


def main(argv):
    if len(argv) == 4 and argv[1] == "field":
        return print_field(argv[2], argv[3])
    p = argparse.ArgumentParser(description="accelerator server stand-in")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (a benchmark's far side)")
    p.add_argument("--control-port", type=int, default=0)
    p.add_argument("--record", help="file to append the JSON lines to")
    p.add_argument("--origin-override", help="host:port that every request is fetched from (loopback)")
    p.add_argument("--role", choices=("accelerator", "upstream"), default="accelerator",
                   help="upstream: a second upstream proxy (no control headers, plain answers)")
    p.add_argument("--mode", choices=MODES, default="auto")
    p.add_argument("--rule", action="append", help="key=value,... (see the description)")
    p.add_argument("--response-headers", choices=("auto", "plain", "framed"), default="auto",
                   help="auto: framed when the request was framed")
    p.add_argument("--chunk-size", type=int, default=4096)
    p.add_argument("--unit-size", type=int, default=MAX_UNIT_INPUT, help="body bytes per unit (1..65536, default 8192)")
    p.add_argument("--seed", action="append", help="folder whose files are stored under their MD5")
    p.add_argument("--store", help="folder where every stored body is also written")
    p.add_argument("--pwcenc", help="PWC encoder: PROGRAM (run as PROGRAM IN.gif OUT.pwc), or a command "
                   "with {in} and {out}; default $KV_PWCENC, else pwcenc in tools/, build/bin/ or on PATH")
    p.add_argument("--no-image-tools", action="store_true", help="pass every image through (kind 1)")
    p.add_argument("--refuse", action="store_true", help="start refusing connections")
    p.add_argument("--idle-timeout", type=float, default=30.0)
    p.add_argument("--io-timeout", type=float, default=IO_TIMEOUT,
                   help="seconds the peer may take to make room for the next piece of an answer")
    p.add_argument("--stall-seconds", type=float, default=5.0)
    p.add_argument("--origin-timeout", type=float, default=ORIGIN_TIMEOUT,
                   help="seconds to wait for the origin's connection and answer (default 15)")
    p.add_argument("--lifetime", type=float, default=600.0, help="seconds before it ends by itself")
    args = p.parse_args(argv[1:])
    if not 1 <= args.unit_size <= MAX_UNIT_OPTION or not 1 <= args.chunk_size <= 1 << 20:
        p.error("unit size 1..%d, chunk size 1..1048576" % MAX_UNIT_OPTION)
    try:
        accel = AcceleratorServer(args)
    except (ValueError, OSError) as e:
        p.error(str(e))
    control = http.server.ThreadingHTTPServer(("127.0.0.1", args.control_port), ControlHandler)
    control.daemon_threads = True
    control.accel = accel
    threading.Thread(target=control.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()
    lifetime = kv_standin.Lifetime(args.lifetime)
    threading.Thread(target=accel.serve, args=(lifetime,), daemon=True).start()
    kv_standin.announce("listening on %d" % accel.listener.port, "control on %d" % control.server_address[1])
    lifetime.wait()
    accel.listener.close()
    accel.record.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
