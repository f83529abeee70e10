#!/usr/bin/env python3
"""Origin web server for the relay tests (standard library only).

Paths:
  /file/N          N deterministic bytes with Content-Length (keep-alive)
  /chunked/N       N bytes, chunked in pieces of 1000
  /close/N         N bytes without a length, ended by closing the connection
  /redirect        302 to /file/100
  /etag            200 with ETag "v1"; 304 when If-None-Match is "v1"
  /modified        200 with a Last-Modified date; 304 whenever If-Modified-Since arrives
  /once/N          N bytes; a second request on the same connection is dropped unanswered
  /slow/N          N bytes, sent in 10 pieces 50 ms apart
  /interim/N      N "100 Continue" answers, then "200 OK"; ?split=1 writes each apart
  /ps-sizes        a text answer that carries the accelerator's "PS-Sizes: 2i0"
  /ps-error        a 502 of its own that carries the accelerator's "PS-Error: unreachable"
  /stats           counters: connections and requests per path (JSON)
  POST /echo       the request body back
Listens on 127.0.0.1, port 0; writes the port to the file named by --port-file.
"""
import argparse
import json
import os
import socketserver
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
STATS = {"connections": 0, "requests": {}}


def body_of(n):
    pattern = bytes((i * 7 + 3) % 251 for i in range(251))
    reps = n // len(pattern) + 1
    return (pattern * reps)[:n]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        self.served = 0
        with LOCK:
            STATS["connections"] += 1

    def log_message(self, fmt, *args):
        pass

    def count(self):
        with LOCK:
            key = self.command + " " + self.path
            STATS["requests"][key] = STATS["requests"].get(key, 0) + 1

    def number(self):
        try:
            return max(0, min(int(self.path.rsplit("/", 1)[1]), 200 * 1024 * 1024))
        except ValueError:
            return 0

    def send_body(self, data, status=200, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(data)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            view = memoryview(data)
            for i in range(0, len(data), 1 << 20):
                self.wfile.write(view[i:i + (1 << 20)])

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        self.count()
        self.served += 1
        p = self.path
        if p.startswith("/file/"):
            self.send_body(body_of(self.number()))
        elif p.startswith("/chunked/"):
            data = body_of(self.number())
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            if self.command != "HEAD":
                for i in range(0, len(data), 1000):
                    piece = data[i:i + 1000]
                    self.wfile.write(b"%X\r\n" % len(piece) + piece + b"\r\n")
                self.wfile.write(b"0\r\n\r\n")
        elif p.startswith("/close/"):
            data = body_of(self.number())
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(data)
            self.close_connection = True
        elif p == "/redirect":
            self.send_body(b"moved\n", 302, [("Location", "/file/100")])
        elif p == "/etag":
            if self.headers.get("If-None-Match") == '"v1"':
                self.send_response(304)
                self.send_header("ETag", '"v1"')
                self.end_headers()
            else:
                self.send_body(b"tagged body\n", 200, [("ETag", '"v1"')])
        elif p == "/modified":
            stamp = ("Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT")
            if self.headers.get("If-Modified-Since") is not None:
                self.send_response(304)
                self.send_header(*stamp)
                self.end_headers()
            else:
                self.send_body(b"modified body\n", 200, [stamp])
        elif p.startswith("/once/"):
            if self.served > 1:
                self.close_connection = True
                return
            self.send_body(body_of(self.number()))
        elif p.startswith("/slow/"):
            data = body_of(self.number())
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            step = max(1, len(data) // 10)
            for i in range(0, len(data), step):
                self.wfile.write(data[i:i + step])
                self.wfile.flush()
                time.sleep(0.05)
        elif p.startswith("/interim/"):
            n = max(0, min(int(p.split("/")[2].split("?")[0] or 0), 100))
            split = p.endswith("?split=1")
            final = b"HTTP/1.1 200 OK\r\nContent-Length: 13\r\nConnection: close\r\n\r\nfinal answer\n"
            pieces = [b"HTTP/1.1 100 Continue\r\n\r\n"] * n + [final]
            if not split:
                pieces = [b"".join(pieces)]
            for piece in pieces:
                self.wfile.write(piece)
                self.wfile.flush()
                if split:
                    time.sleep(0.03)
            self.close_connection = True
        elif p == "/ps-sizes":
            self.send_body(b"the origin's own words\n", 200, [("PS-Sizes", "2i0")])
        elif p == "/ps-error":
            self.send_body(b"the origin's own words\n", 502, [("PS-Error", "unreachable")])
        elif p == "/stats":
            with LOCK:
                text = json.dumps(STATS).encode()
            self.send_body(text)
        else:
            self.send_body(b"not here\n", 404)

    def do_POST(self):
        self.count()
        n = int(self.headers.get("Content-Length", "0"))
        data = self.rfile.read(n) if n > 0 else b""
        if self.path == "/echo":
            self.send_body(data)
        else:
            self.send_body(b"not here\n", 404)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 512


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file", required=True)
    args = ap.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
