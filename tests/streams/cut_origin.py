#!/usr/bin/env python3
"""Origin for the multi-stream tests: serves /file.zip (SIZE deterministic bytes) with
byte ranges and a fixed ETag, and cuts the connection of the first ranged request
that starts at or after CUT_FROM, half-way through its body. With DELAY_MS it waits
before answering every range that does not start at 0 (a slow, distant server)."""
import argparse
import http.server
import re
import socket
import threading
import time

ap = argparse.ArgumentParser()
ap.add_argument("--port-file", required=True)
ap.add_argument("--size", type=int, default=3 * 1024 * 1024)
ap.add_argument("--cut-from", type=int, default=1024 * 1024)
ap.add_argument("--delay-ms", type=int, default=0,
                help="pause before answering a range that does not start at 0")
args = ap.parse_args()

BODY = bytes((i * 7 + (i >> 11)) & 0xFF for i in range(args.size))
lock = threading.Lock()
state = {"cut": False}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def setup(self):
        super().setup()
        # Like nginx: no Nagle delay behind the proxy's small receive windows.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def do_GET(self):
        if self.path.split("?")[0] != "/file.zip":
            self.send_error(404)
            return
        first, last = 0, len(BODY) - 1
        status = 200
        m = re.match(r"bytes=(\d+)-(\d*)$", self.headers.get("Range", ""))
        if m:
            first = int(m.group(1))
            if m.group(2):
                last = min(int(m.group(2)), len(BODY) - 1)
            status = 206
        cut = False
        if status == 206 and first >= args.cut_from:
            with lock:
                if not state["cut"]:
                    state["cut"] = cut = True
        if status == 206 and first > 0 and args.delay_ms > 0:
            time.sleep(args.delay_ms / 1000.0)
        part = BODY[first:last + 1]
        self.send_response(status)
        self.send_header("ETag", '"cut-origin-1"')
        self.send_header("Content-Length", str(len(part)))
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, len(BODY)))
        self.end_headers()
        if cut:
            self.wfile.write(part[: len(part) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(part)


srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(args.port_file + ".tmp", "w") as f:
    f.write(str(srv.server_address[1]))
import os
os.rename(args.port_file + ".tmp", args.port_file)
srv.serve_forever()
