#!/usr/bin/python3
"""A loopback HTTP proxy for end-to-end tests of browsers pointed at a proxy.

Every request line it receives is appended to the record file. Requests for the test
host (kv-test.invalid by default) get a small page; anything else, CONNECT included,
gets 502, which absorbs a browser's background traffic. It ends by itself after
--lifetime seconds.
"""
import argparse
import http.server
import socketserver
import threading
import time
import urllib.parse

PAGE = b"<html><head><title>kv-test</title></head><body><p id=kv>through the proxy</p></body></html>\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--record", required=True)
    ap.add_argument("--host", default="kv-test.invalid")
    ap.add_argument("--lifetime", type=float, default=120)
    args = ap.parse_args()
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def record(self):
            with lock, open(args.record, "a", encoding="utf-8") as f:
                f.write("%s %s\n" % (self.command, self.path))

        def answer(self, code, body, ctype="text/html"):
            self.send_response(code)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)
            self.close_connection = True

        def handle_any(self):
            self.record()
            length = int(self.headers.get("Content-Length") or 0)
            if 0 < length <= 1 << 20:
                self.rfile.read(length)
            host = urllib.parse.urlsplit(self.path).hostname if "://" in self.path else None
            if self.command in ("GET", "HEAD") and host == args.host:
                self.answer(200, PAGE)
            else:
                self.answer(502, b"not the test host\n", "text/plain")

        do_GET = do_HEAD = do_POST = do_PUT = do_OPTIONS = do_CONNECT = handle_any

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        allow_reuse_address = True

    server = Server(("127.0.0.1", args.port), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    time.sleep(args.lifetime)
    server.shutdown()


if __name__ == "__main__":
    main()
