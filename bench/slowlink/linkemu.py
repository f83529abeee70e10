#!/usr/bin/env python3
"""A slow link between two network interfaces: every Ethernet frame that arrives on one
is sent out of the other after waiting its turn on a line of RATE bit/s (one frame at a
time, in order) and DELAY ms of travel; a frame that finds more than QUEUE bytes waiting
before it is dropped (drop-tail). Each direction has its own line and queue.

  linkemu.py IF_A IF_B [--rate 56000] [--delay 100] [--queue 32768] [--stats FILE]

Runs until SIGTERM or SIGINT; with --stats it writes the frames and bytes carried and
dropped per direction to FILE (JSON) every second and at the end. Needs CAP_NET_RAW; the
interfaces should have segmentation offloads off, so that no frame exceeds the MTU.
"""
import argparse
import collections
import heapq
import json
import os
import select
import signal
import socket
import sys
import time

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4


class Direction:
    def __init__(self, name, out_sock, rate, delay, queue_limit):
        self.name, self.out = name, out_sock
        self.rate, self.delay, self.queue_limit = rate, delay, queue_limit
        self.queue = collections.deque()
        self.queued = 0
        self.line_free = 0.0          # when the line has sent the frame on it
        self.carried = self.carried_bytes = self.dropped = self.dropped_bytes = 0

    def arrive(self, frame):
        if self.queued + len(frame) > self.queue_limit:
            self.dropped += 1
            self.dropped_bytes += len(frame)
            return
        self.queue.append(frame)
        self.queued += len(frame)

    def start_sending(self, now, in_flight):
        """Puts waiting frames on the line while it is free; returns when it next frees."""
        while self.queue and self.line_free <= now:
            frame = self.queue.popleft()
            self.queued -= len(frame)
            self.line_free = max(self.line_free, now) + len(frame) * 8.0 / self.rate
            heapq.heappush(in_flight, (self.line_free + self.delay, id(frame), self, frame))
        return self.line_free if self.queue else None

    def stats(self):
        return {"frames": self.carried, "bytes": self.carried_bytes, "dropped": self.dropped,
                "dropped_bytes": self.dropped_bytes}


def open_raw(interface):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.bind((interface, 0))
    s.setblocking(False)
    return s


def main(argv):
    p = argparse.ArgumentParser(description="slow link emulator")
    p.add_argument("a")
    p.add_argument("b")
    p.add_argument("--rate", type=float, default=56000.0, help="bit/s in each direction")
    p.add_argument("--delay", type=float, default=100.0, help="ms of travel in each direction")
    p.add_argument("--queue", type=int, default=32768, help="bytes that may wait in each direction")
    p.add_argument("--stats", help="JSON file of the counts")
    args = p.parse_args(argv[1:])
    sock_a, sock_b = open_raw(args.a), open_raw(args.b)
    a_to_b = Direction("%s>%s" % (args.a, args.b), sock_b, args.rate, args.delay / 1000.0, args.queue)
    b_to_a = Direction("%s>%s" % (args.b, args.a), sock_a, args.rate, args.delay / 1000.0, args.queue)
    incoming = {sock_a.fileno(): (sock_a, a_to_b), sock_b.fileno(): (sock_b, b_to_a)}
    stop = []
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.append(1))
    in_flight = []
    next_stats = 0.0

    def write_stats():
        if args.stats:
            tmp = args.stats + ".tmp"
            with open(tmp, "w") as f:
                json.dump({d.name: d.stats() for d in (a_to_b, b_to_a)}, f)
            os.replace(tmp, args.stats)

    while not stop:
        now = time.monotonic()
        wake = [now + 1.0]
        for d in (a_to_b, b_to_a):
            free = d.start_sending(now, in_flight)
            if free is not None:
                wake.append(free)
        while in_flight and in_flight[0][0] <= now:
            _, _, d, frame = heapq.heappop(in_flight)
            try:
                d.out.send(frame)
                d.carried += 1
                d.carried_bytes += len(frame)
            except OSError:
                d.dropped += 1
                d.dropped_bytes += len(frame)
        if in_flight:
            wake.append(in_flight[0][0])
        if now >= next_stats:
            write_stats()
            next_stats = now + 1.0
        try:
            ready, _, _ = select.select(list(incoming), [], [], max(0.0, min(wake) - time.monotonic()))
        except InterruptedError:
            continue
        for fd in ready:
            sock, direction = incoming[fd]
            while True:
                try:
                    frame, address = sock.recvfrom(65536)
                except (BlockingIOError, InterruptedError):
                    break
                if address[2] != PACKET_OUTGOING:   # not the frames this program sends
                    direction.arrive(frame)
    write_stats()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
