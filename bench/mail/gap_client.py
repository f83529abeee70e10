#!/usr/bin/python3
"""gap_client.py PORT TIMEOUT: logs in (test/secret), retrieves every message with a
read time-out of TIMEOUT seconds, and prints per message its size, the seconds it took
and the longest time the program waited for a byte of it ("longest silence")."""
import socket
import sys
import time

port, timeout = int(sys.argv[1]), float(sys.argv[2])
s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
buf = b""


def more():
    global buf
    d = s.recv(65536)
    if not d:
        raise SystemExit("server closed")
    buf += d


def line():
    global buf
    while b"\r\n" not in buf:
        more()
    l, buf = buf.split(b"\r\n", 1)
    return l


line()
for c in (b"USER test", b"PASS secret", b"STAT"):
    s.sendall(c + b"\r\n")
    st = line()
count = int(st.split()[1])
for n in range(1, count + 1):
    s.sendall(b"RETR %d\r\n" % n)
    t0 = last = time.monotonic()
    gap = 0.0
    size = len(buf)
    while not (b"\r\n.\r\n" in buf or buf.startswith(b"-ERR")):
        try:
            more()
        except socket.timeout:
            raise SystemExit("timed out after %.0f s without a byte" % timeout)
        now = time.monotonic()
        gap = max(gap, now - last)
        last = now
    end = buf.index(b"\r\n.\r\n") + 5
    size, buf = end, buf[end:]
    print("message %d: %d bytes in %.1f s, longest silence %.1f s" % (n, size, time.monotonic() - t0, gap), flush=True)
s.sendall(b"QUIT\r\n")
