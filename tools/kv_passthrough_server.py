#!/usr/bin/env python3
"""Stand-in of the service's pass-through server, standard library only.

  kv_passthrough_server.py --port 0 --record FILE [--dest-override host:port] [options]

The proxy relays a redirected raw connection (mail, news...) through this server: it
sends the protocol line "Proto: %d" (CR LF), then the redirection preamble as the
program's side wrote it ("DestIP: ", "DestPort: ", "SrcExe: " lines and "#"), then the
program's bytes. The server connects to the destination (loopback addresses only) and
relays, coding each direction by the protocol number:

  1  both directions raw
  2  client to destination inflated, destination to client deflated
  3  client to destination raw,      destination to client deflated
  4  client to destination inflated, destination to client raw

Deflate: zlib streams (level 6, window bits 15, memory level 8), a sync flush after
every piece read. Every connection is recorded as JSON lines: "open" once the
destination is connected, "connection" when it ends (sizes and MD5 of the plain bytes
each way, the first bytes, errors). Prints "listening on <port>" on stdout.

--fail close-after-preamble | garbage (sends bytes that do not inflate) ; --refuse.
"""
import argparse
import hashlib
import re
import socket
import sys
import os
import threading
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kv_standin  # noqa: E402
from kv_standin import is_number  # noqa: E402

MAX_PREAMBLE_BYTES = 1024        # protocol line and preamble together
MAX_INFLATE_STEP = 1 << 20       # output of one inflate call
PIECE = 0x4000
HEAD_BYTES = 256                 # first plain bytes kept in the record
CONNECT_TIMEOUT = 5.0

PREAMBLE_LINES = (("protocol", rb"Proto: ([0-9]{1,3})"), ("DestIP", rb"DestIP: ([^\r\n]*)"),
                  ("DestPort", rb"DestPort: ([^\r\n]*)"), ("SrcExe", rb"SrcExe: ([^\r\n]*)"))
IPV4 = re.compile(r"^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$")


class ProtocolError(Exception):
    pass


class Preamble:
    def __init__(self, proto, dest_ip, dest_port, src_exe, raw):
        self.proto, self.dest_ip, self.dest_port, self.src_exe, self.raw = proto, dest_ip, dest_port, src_exe, raw


class PreambleReader:
    """Reads the protocol line and the preamble; feed returns (Preamble, rest) once whole.

    Each complete line is checked as soon as it has arrived, so bad input is refused
    early; an unfinished line is waited for up to MAX_PREAMBLE_BYTES in all."""

    def __init__(self):
        self._buf = bytearray()

    def feed(self, data):
        self._buf += data
        buf, pos, values = self._buf, 0, []
        for name, pattern in PREAMBLE_LINES:
            end = buf.find(b"\n", pos)
            if end < 0:
                if len(buf) > MAX_PREAMBLE_BYTES:
                    raise ProtocolError("no preamble within %d bytes" % MAX_PREAMBLE_BYTES)
                return None
            line = bytes(buf[pos:end])
            if line.endswith(b"\r"):
                line = line[:-1]
            m = re.fullmatch(pattern, line)
            if not m:
                raise ProtocolError("bad %s line %r" % (name, line[:60].decode("latin-1")))
            values.append(m.group(1).decode("latin-1"))
            pos = end + 1
        if len(buf) <= pos:
            return None
        if buf[pos:pos + 1] != b"#":
            raise ProtocolError("preamble does not end in '#'")
        proto, ip, port, exe = values
        if int(proto) not in (1, 2, 3, 4):
            raise ProtocolError("unknown protocol %s" % proto)
        v = IPV4.match(ip)
        if not v or any(int(x) > 255 for x in v.groups()):
            raise ProtocolError("DestIP is not a dotted IPv4 address: %r" % ip)
        if not is_number(port) or not 0 < int(port) < 65536:
            raise ProtocolError("DestPort is not a port: %r" % port)
        first = buf.find(b"\n") + 1
        raw = bytes(buf[first:pos + 1]).decode("latin-1")
        return Preamble(int(proto), ip, int(port), exe, raw), bytes(buf[pos + 1:])


class Direction:
    """Byte counts and a digest of the plain bytes that went one way."""

    def __init__(self):
        self.wire = 0
        self.plain = 0
        self.md5 = hashlib.md5()
        self.head = b""

    def note(self, plain):
        self.plain += len(plain)
        self.md5.update(plain)
        if len(self.head) < HEAD_BYTES:
            self.head += plain[:HEAD_BYTES - len(self.head)]

    def summary(self):
        return {"wire": self.wire, "plain": self.plain, "md5": self.md5.hexdigest().upper(),
                "head": kv_standin.printable(self.head, HEAD_BYTES)}


class PassThroughServer:
    def __init__(self, args):
        self.args = args
        self.record = kv_standin.Recorder(args.record)
        self.override = kv_standin.parse_host_port(args.dest_override) if args.dest_override else None
        self.listener = kv_standin.Listener(args.port, refuse=args.refuse)
        self._serial = 0
        self._lock = threading.Lock()

    def serve(self, lifetime):
        self.lifetime = lifetime
        while not lifetime.stop.is_set():
            conn = self.listener.accept(kv_standin.ACCEPT_POLL_SECONDS)
            if conn is not None:
                with self._lock:
                    self._serial += 1
                    conn_id = self._serial
                threading.Thread(target=self.connection, args=(conn, conn_id), daemon=True).start()

    def connection(self, client, conn_id):
        entry = {"event": "connection", "conn": conn_id, "errors": []}
        dest = None
        try:
            pre, rest = self.read_preamble(client, entry)
            if pre is None:
                return
            entry.update({"proto": pre.proto, "dest_ip": pre.dest_ip, "dest_port": pre.dest_port,
                          "src_exe": pre.src_exe, "preamble": pre.raw})
            if self.args.fail == "close-after-preamble":
                entry["closed_by"] = "failure"
                return
            host, port = self.override or (pre.dest_ip, pre.dest_port)
            try:
                dest = kv_standin.connect_loopback(host, port, CONNECT_TIMEOUT)
            except OSError as e:
                entry["errors"].append("destination: %s" % e)
                return
            dest.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.record.write({"event": "open", "conn": conn_id, "proto": pre.proto, "dest_ip": pre.dest_ip,
                               "dest_port": pre.dest_port, "src_exe": pre.src_exe})
            self.relay(client, dest, pre.proto, rest, entry)
        finally:
            for s in (client, dest):
                if s is not None:
                    try:
                        s.close()
                    except OSError:
                        pass
            self.record.write(entry)

    def read_preamble(self, client, entry):
        reader = PreambleReader()
        client.settimeout(self.args.idle_timeout)
        while True:
            try:
                data = client.recv(PIECE)
            except OSError as e:
                entry["errors"].append("client: %s" % e)
                return None, b""
            if not data:
                entry["errors"].append("connection closed before the preamble was whole")
                return None, b""
            try:
                got = reader.feed(data)
            except ProtocolError as e:
                entry["errors"].append(str(e))
                return None, b""
            if got is not None:
                return got

    def relay(self, client, dest, proto, rest, entry):
        """One thread per direction, so that a blocked write never stops the other way."""
        up, down = Direction(), Direction()
        inflater = zlib.decompressobj(15) if proto in (2, 4) else None
        deflater = zlib.compressobj(6, zlib.DEFLATED, 15, 8, zlib.Z_DEFAULT_STRATEGY) if proto in (2, 3) else None
        lock = threading.Lock()
        ending = threading.Event()
        activity = [time.monotonic()]

        def note(key, value):
            with lock:
                entry.setdefault(key, value)

        def to_dest(data):
            up.wire += len(data)
            if inflater is None:
                plain = [data]
            else:
                if inflater.eof:
                    note("errors", []).append("client bytes after the end of its deflate stream")
                    return
                plain, tail = [], data
                while tail:
                    plain.append(inflater.decompress(tail, MAX_INFLATE_STEP))
                    tail = inflater.unconsumed_tail
            for piece in plain:
                if piece:
                    up.note(piece)
                    dest.sendall(piece)

        def to_client(data):
            down.note(data)
            if self.args.fail == "garbage" and deflater is not None:
                wire = b"\xff\xfe these bytes do not inflate"
            elif deflater is not None:
                wire = deflater.compress(data) + deflater.flush(zlib.Z_SYNC_FLUSH)
            else:
                wire = data
            down.wire += len(wire)
            client.sendall(wire)

        def pump(source, target, forward, name):
            try:
                if name == "client" and rest:
                    forward(rest)
                while True:
                    try:
                        data = source.recv(PIECE)
                    except socket.timeout:
                        with lock:
                            idle = time.monotonic() - activity[0]
                        if idle < self.args.idle_timeout and not self.lifetime.stop.is_set():
                            continue              # the other way is busy
                        note("closed_by", "timeout")
                        entry["errors"].append("idle for %.0f s" % self.args.idle_timeout)
                        break
                    with lock:
                        activity[0] = time.monotonic()
                    if not data:
                        note("closed_by", name)
                        target.shutdown(socket.SHUT_WR)
                        return
                    forward(data)
            except zlib.error as e:
                entry["errors"].append("client stream does not inflate: %s" % e)
            except OSError as e:
                if not ending.is_set():           # not an echo of the other side's ending
                    entry["errors"].append("relay (%s side): %s" % (name, e))
            # an error or time-out on one side ends both ways
            note("closed_by", "error")
            ending.set()
            for s in (client, dest):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        for s in (client, dest):
            s.settimeout(min(self.args.idle_timeout, 1.0))
        other = threading.Thread(target=pump, args=(dest, client, to_client, "destination"), daemon=True)
        other.start()
        pump(client, dest, to_dest, "client")
        other.join()
        entry["to_destination"] = up.summary()
        entry["to_client"] = down.summary()


def main(argv):
    p = argparse.ArgumentParser(description="pass-through server stand-in")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--record", help="file to append the JSON lines to")
    p.add_argument("--dest-override", help="host:port that every connection goes to (loopback)")
    p.add_argument("--fail", choices=("close-after-preamble", "garbage"))
    p.add_argument("--refuse", action="store_true", help="refuse connections")
    p.add_argument("--idle-timeout", type=float, default=30.0)
    p.add_argument("--lifetime", type=float, default=600.0, help="seconds before it ends by itself")
    args = p.parse_args(argv[1:])
    try:
        server = PassThroughServer(args)
    except (ValueError, OSError) as e:
        p.error(str(e))
    lifetime = kv_standin.Lifetime(args.lifetime)
    threading.Thread(target=server.serve, args=(lifetime,), daemon=True).start()
    kv_standin.announce("listening on %d" % server.listener.port)
    lifetime.wait()
    server.listener.close()
    server.record.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
