"""Self-tests of the pass-through server stand-in (tools/kv_passthrough_server.py)."""
import hashlib
import json
import os
import random
import shutil
import signal
import socket
import sys
import tempfile
import threading
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import standin_client as sc  # noqa: E402
import kv_passthrough_server as pts  # noqa: E402  (in-process tests of its preamble reader)

GREETING = b"+OK mail server ready\r\n" + b"".join(b"line %05d of the message\r\n" % i for i in range(2000))
FAREWELL = b"+OK bye\r\n"


def md5(data):
    return hashlib.md5(data).hexdigest().upper()


def preamble(proto, ip="127.0.0.1", port=110, exe="thebat.exe", eol=b"\r\n"):
    text = b"DestIP: %s" % ip.encode() + eol + b"DestPort: %d" % port + eol + b"SrcExe: %s" % exe.encode() + eol
    return b"Proto: %d\r\n" % proto + text + b"#"


class Destination:
    """A loopback server: greets, takes everything until the client half-closes, says bye."""

    def __init__(self, greeting=GREETING):
        self.greeting = greeting
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.received = []
        self.stop = threading.Event()
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        conn.settimeout(sc.WAIT)
        got = b""
        try:
            conn.sendall(self.greeting)
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                got += data
            conn.sendall(FAREWELL)
        except OSError:
            pass
        finally:
            self.received.append(got)
            conn.close()

    def close(self):
        self.stop.set()
        self.sock.close()


class Client:
    """The proxy's side of a pass-through connection for one protocol number."""

    def __init__(self, port, proto):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=sc.WAIT)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.deflater = zlib.compressobj(6, zlib.DEFLATED, 15, 8) if proto in (2, 4) else None
        self.inflater = zlib.decompressobj(15) if proto in (2, 3) else None

    def send(self, data):
        if self.deflater:
            data = self.deflater.compress(data) + self.deflater.flush(zlib.Z_SYNC_FLUSH)
        self.sock.sendall(data)

    def receive_all(self):
        """Everything until the server closes (the socket is closed afterwards)."""
        wire = b""
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    break
                wire += data
        finally:
            self.sock.close()
        return (self.inflater.decompress(wire) if self.inflater else wire), wire


class PassThroughTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kvpass-test")
        self.record = os.path.join(self.tmp, "record.jsonl")
        self.dest = Destination()
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            s.stop()
        self.dest.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self, *args):
        s = sc.StandIn("kv_passthrough_server.py",
                       ["--port", "0", "--record", self.record, "--lifetime", "60", "--idle-timeout", "5"]
                       + list(args))
        self.servers.append(s)
        return s

    def entries(self, n, event="connection"):
        def read():
            if not os.path.exists(self.record):
                return []
            with open(self.record) as f:
                got = [json.loads(line) for line in f if line.strip()]
            got = [e for e in got if e["event"] == event]
            return got if len(got) >= n else []
        return sc.wait_for(read)

    def test_every_protocol_relays_and_codes_its_directions(self):
        s = self.start()
        upload = bytes(random.Random(3).getrandbits(8) for _ in range(50000)) + b"QUIT\r\n" * 1000
        for proto in (1, 2, 3, 4):
            with self.subTest(proto=proto):
                c = Client(s.port, proto)
                c.sock.sendall(preamble(proto, port=self.dest.port))
                for i in range(0, len(upload), 7000):
                    c.send(upload[i:i + 7000])
                c.sock.shutdown(socket.SHUT_WR)
                plain, wire = c.receive_all()
                self.assertEqual(plain, GREETING + FAREWELL)
                self.assertEqual(sc.wait_for(lambda: len(self.dest.received) >= proto) and
                                 self.dest.received[-1], upload)
                if proto in (2, 3):
                    self.assertLess(len(wire), len(plain) // 4)       # deflated towards the client
                else:
                    self.assertEqual(wire, plain)
        # A connection is recorded when it ends, after its sockets are closed, so the
        # lines of consecutive connections may come in either order: the serial number
        # ("conn", in accept order) says which connection a line is about.
        entries = sorted(self.entries(4), key=lambda e: e["conn"])
        for proto, e in zip((1, 2, 3, 4), entries):
            with self.subTest(record=proto):
                self.assertEqual((e["proto"], e["dest_ip"], e["dest_port"], e["src_exe"]),
                                 (proto, "127.0.0.1", self.dest.port, "thebat.exe"))
                self.assertEqual(e["preamble"], "DestIP: 127.0.0.1\r\nDestPort: %d\r\nSrcExe: thebat.exe\r\n#"
                                 % self.dest.port)
                self.assertEqual(e["errors"], [])
                self.assertEqual(e["to_destination"]["md5"], md5(upload))
                self.assertEqual(e["to_client"]["md5"], md5(GREETING + FAREWELL))
                self.assertEqual(e["to_client"]["head"][:21], "+OK mail server ready")
        self.assertEqual(len(self.entries(4, event="open")), 4)

    def test_both_ways_at_once_with_large_streams(self):
        # The destination sends megabytes before it reads; the client sends megabytes
        # before it would have read them: each way must flow on its own.
        rnd = random.Random(5)
        big = bytes(rnd.getrandbits(8) for _ in range(1 << 20)) * 3
        self.dest.close()
        self.dest = Destination(greeting=big)
        s = self.start()
        c = Client(s.port, 2)
        got = []
        reader = threading.Thread(target=lambda: got.append(c.receive_all()[0]), daemon=True)
        reader.start()
        c.sock.sendall(preamble(2, port=self.dest.port))
        for i in range(0, len(big), 1 << 16):
            c.send(big[i:i + (1 << 16)])
        c.sock.shutdown(socket.SHUT_WR)
        reader.join(sc.WAIT * 3)
        self.assertEqual(got, [big + FAREWELL])
        self.assertEqual(sc.wait_for(lambda: self.dest.received), [big])

    def test_preamble_split_at_every_byte(self):
        data = preamble(3, exe="Mail Program.exe", eol=b"\n") + b"USER me\r\n"
        whole = pts.PreambleReader().feed(data)
        self.assertEqual((whole[0].proto, whole[0].dest_ip, whole[0].dest_port, whole[0].src_exe, whole[1]),
                         (3, "127.0.0.1", 110, "Mail Program.exe", b"USER me\r\n"))
        for cut in range(len(data) + 1):
            reader = pts.PreambleReader()
            first = reader.feed(data[:cut])
            got = first if first is not None else reader.feed(data[cut:])
            if first is not None:                 # whole already: the rest is relayed data
                got = (got[0], got[1] + data[cut:])
            self.assertEqual((vars(got[0]), got[1]), (vars(whole[0]), whole[1]), cut)
        rnd = random.Random(2)
        for _ in range(200):
            reader, got, pos = pts.PreambleReader(), None, 0
            while got is None:
                step = rnd.randint(1, 16)
                got = reader.feed(data[pos:pos + step])
                pos += step
            self.assertEqual((vars(got[0]), got[1] + data[pos:]), (vars(whole[0]), whole[1]))
        for _ in range(2000):                       # mutated input: a result or its own error only
            bad = bytearray(data)
            for _ in range(rnd.randint(1, 3)):
                bad[rnd.randrange(len(bad))] = rnd.randrange(256)
            try:
                pts.PreambleReader().feed(bytes(bad))
            except pts.ProtocolError:
                pass
        s = self.start("--dest-override", "127.0.0.1:%d" % self.dest.port)
        c = Client(s.port, 3)
        for i in range(len(data)):
            c.sock.sendall(data[i:i + 1])
        c.sock.shutdown(socket.SHUT_WR)
        self.assertEqual(c.receive_all()[0], GREETING + FAREWELL)
        self.assertEqual(sc.wait_for(lambda: self.dest.received), [b"USER me\r\n"])

    def test_bad_preambles_are_refused(self):
        s = self.start()
        cases = [
            ("no protocol line", b"DestIP: 127.0.0.1\r\n"),
            ("unknown protocol", preamble(9)),
            ("protocol not a number", b"Proto: x\r\n"),
            ("wrong line order", b"Proto: 3\r\nDestPort: 110\r\n"),
            ("no '#'", preamble(3)[:-1] + b"X"),
            ("bad address", preamble(3, ip="999.1.1.1")),
            ("name for an address", preamble(3, ip="localhost")),
            ("port 0", preamble(3, port=0)),
            ("endless line", b"Proto: 3\r\nDestIP: " + b"1" * 2000),
            ("not loopback", preamble(3, ip="192.0.2.1")),
        ]
        for name, data in cases:
            with self.subTest(name):
                c = socket.create_connection(("127.0.0.1", s.port), timeout=sc.WAIT)
                c.sendall(data)
                self.assertEqual(c.recv(100), b"")          # closed by the server, nothing sent
                c.close()
        entries = self.entries(len(cases))
        self.assertTrue(all(e["errors"] for e in entries), entries)
        self.assertTrue(any("loopback" in " ".join(e["errors"]) for e in entries))

    def test_dest_override_and_failures(self):
        s = self.start("--dest-override", "127.0.0.1:%d" % self.dest.port)
        c = Client(s.port, 3)
        c.sock.sendall(preamble(3, ip="10.1.2.3", port=110))
        c.sock.shutdown(socket.SHUT_WR)
        self.assertEqual(c.receive_all()[0], GREETING + FAREWELL)
        e = self.entries(1)[0]
        self.assertEqual((e["dest_ip"], e["dest_port"]), ("10.1.2.3", 110))
        self.assertEqual(sc.wait_for(lambda: self.dest.received), [b""])

        g = self.start("--fail", "garbage", "--dest-override", "127.0.0.1:%d" % self.dest.port)
        c = Client(g.port, 3)
        c.sock.sendall(preamble(3))
        c.sock.shutdown(socket.SHUT_WR)
        with self.assertRaises(zlib.error):
            c.receive_all()

        p = self.start("--fail", "close-after-preamble")
        c = Client(p.port, 3)
        c.sock.sendall(preamble(3, port=self.dest.port))
        self.assertEqual(c.receive_all()[1], b"")

        r = self.start("--refuse")
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", r.port), timeout=sc.WAIT)
        r.proc.send_signal(signal.SIGTERM)
        self.assertEqual(r.proc.wait(5), 0)

    def test_client_stream_that_does_not_inflate(self):
        s = self.start()
        c = socket.create_connection(("127.0.0.1", s.port), timeout=sc.WAIT)
        c.sendall(preamble(4, port=self.dest.port) + b"\x00\xffthis is no deflate stream")
        c.settimeout(sc.WAIT)
        while c.recv(65536):
            pass
        c.close()
        e = self.entries(1)[0]
        self.assertTrue(any("does not inflate" in x for x in e["errors"]), e["errors"])

    def test_destination_that_refuses(self):
        s = self.start()
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]            # bound, not listening: connects are refused
        c = Client(s.port, 3)
        c.sock.sendall(preamble(3, port=port))
        self.assertEqual(c.receive_all()[1], b"")
        closed.close()
        e = self.entries(1)[0]
        self.assertTrue(any("destination" in x for x in e["errors"]), e["errors"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
