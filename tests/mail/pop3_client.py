#!/usr/bin/python3
"""The mail program of the relay tests (standard library only).

    pop3_client.py poplib HOST PORT OUTDIR [TIMEOUT]
                                                fetch every message with poplib (time-out
                                                of each read, default 20 s)
    pop3_client.py raw HOST PORT OUTFILE HEX    send the bytes in one write (blocking), keep all read
    pop3_client.py async HOST PORT OUTFILE HEX  the same on a non-blocking socket with selectors
    pop3_client.py many HOST PORT COUNT         1 + COUNT fetches; descriptors before the COUNT, then threads and descriptors

poplib prints one line per answer kind ("capa ...", "list ...", ...) and writes message
n to OUTDIR/n.eml with CRLF line ends; an error prints "error: ..." and exits 3.
"""
import os
import poplib
import selectors
import socket
import sys
import time


def fetch(host, port, outdir, timeout=20.0):
    try:
        p = poplib.POP3(host, port, timeout=timeout)
        print("capa", sorted(p.capa().keys()))
        p.user("test")
        p.pass_("secret")
        try:
            print("stat", p.stat())
        except poplib.error_proto as e:
            print("stat error", e)
        resp, items, _ = p.list()
        print("list", resp.decode(), [i.decode() for i in items])
        resp, items, _ = p.uidl()
        print("uidl", [i.decode() for i in items])
        print("top", [l.decode("latin-1") for l in p.top(1, 0)[1]])
        for item in items:
            n = int(item.split()[0])
            resp, lines, _ = p.retr(n)
            with open(os.path.join(outdir, "%d.eml" % n), "wb") as f:
                f.write(b"\r\n".join(lines) + b"\r\n")
        p.quit()
    except (poplib.error_proto, OSError, EOFError) as e:
        print("error:", e)
        sys.exit(3)


def raw(host, port, outfile, data, nonblocking):
    s = socket.create_connection((host, port), timeout=20)
    got = b""
    if not nonblocking:
        s.sendall(data)
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    else:
        s.setblocking(False)
        sel = selectors.DefaultSelector()
        sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
        pending = data
        deadline = time.time() + 20
        done = False
        reads = []
        while not done and time.time() < deadline:
            for key, ev in sel.select(1):
                if ev & selectors.EVENT_WRITE and pending:
                    pending = pending[s.send(pending):]
                    if not pending:
                        sel.modify(s, selectors.EVENT_READ)
                if ev & selectors.EVENT_READ:
                    chunk = s.recv(65536)
                    if not chunk:
                        done = True
                        break
                    got += chunk
                    reads.append(len(chunk))
        print("reads", len(reads))
    with open(outfile, "wb") as f:
        f.write(got)


def many(host, port, count):
    def once():
        p = poplib.POP3(host, port, timeout=20)
        p.user("test")
        p.pass_("secret")
        p.retr(1)
        p.quit()
    # The first fetch opens what the provider keeps (settings store, engine).
    once()
    time.sleep(0.2)
    print("before", len(os.listdir("/proc/self/fd")))
    for _ in range(count):
        once()
    deadline = time.time() + 5
    threads = fds = 0
    while time.time() < deadline:
        threads = len(os.listdir("/proc/self/task"))
        fds = len(os.listdir("/proc/self/fd"))
        if threads == 1:
            break
        time.sleep(0.05)
    print("threads", threads, "fds", fds)


def main():
    mode, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    try:
        run(mode, host, port)
    except OSError as e:
        print("error:", type(e).__name__, e)
        sys.exit(3)


def run(mode, host, port):
    if mode == "poplib":
        fetch(host, port, sys.argv[4], float(sys.argv[5]) if len(sys.argv) > 5 else 20.0)
    elif mode in ("raw", "async"):
        raw(host, port, sys.argv[4], bytes.fromhex(sys.argv[5]), mode == "async")
    elif mode == "many":
        many(host, port, int(sys.argv[4]))


if __name__ == "__main__":
    main()
