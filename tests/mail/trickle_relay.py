#!/usr/bin/python3
"""A slow line between mail programs and their POP3 server (standard library only).

    trickle_relay.py --to HOST:PORT --rate BYTES_PER_SECOND [--port-file FILE]
                     [--lifetime SECONDS]

Listens on a free 127.0.0.1 port and connects every connection it accepts to the
server. What a program sends goes on at once; what the server sends reaches the program
at RATE bytes per second, in pieces of a tenth of a second's worth. Prints "listening on
PORT" (and writes the port to --port-file, whole, by a rename). Ends after --lifetime
seconds (default 600) or when its parent ends. Its receive buffer towards the server is
small, so that the server's writes wait as they would on a slow line, instead of
finishing into loopback buffers of megabytes.
"""
import argparse
import os
import socket
import sys
import threading
import time


def pump_fast(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    for s in (dst, src):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def pump_slow(src, dst, rate):
    piece = max(1, rate // 10)
    start = time.monotonic()
    sent = 0
    try:
        while True:
            data = src.recv(piece)
            if not data:
                break
            # Each byte leaves no earlier than the rate allows.
            due = start + (sent + len(data)) / rate
            now = time.monotonic()
            if due > now:
                time.sleep(due - now)
            else:
                start = now - sent / rate
            dst.sendall(data)
            sent += len(data)
    except OSError:
        pass
    for s in (dst, src):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--to", required=True)
    ap.add_argument("--rate", type=int, required=True)
    ap.add_argument("--port-file")
    ap.add_argument("--lifetime", type=float, default=600)
    args = ap.parse_args()
    host, port = args.to.rsplit(":", 1)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    mine = listener.getsockname()[1]
    print("listening on", mine, flush=True)
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(mine))
        os.rename(tmp, args.port_file)
    parent = os.getppid()

    def watch():
        end = time.monotonic() + args.lifetime
        while time.monotonic() < end and os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()
    while True:
        client, _ = listener.accept()
        try:
            server = socket.socket()
            server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
            server.settimeout(30)
            server.connect((host, int(port)))
            server.settimeout(None)
        except OSError:
            client.close()
            continue
        threading.Thread(target=pump_fast, args=(client, server), daemon=True).start()
        threading.Thread(target=pump_slow, args=(server, client, args.rate), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
