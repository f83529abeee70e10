#!/usr/bin/env python3
"""Test stand-in of the service's download point: configuration, spyware database and
any other file, served from one folder as plain bytes (the product swaps what it
stores, not the service).

    kv_download_point.py --root DIR [--port-file FILE] [--script FILE] [--log FILE]
                         [--tls-cert FILE --tls-key FILE]

Listens on 127.0.0.1, port 0; prints "PORT <n>" on its first line and, with
--port-file, writes the number into that file (written whole, then renamed).

GET /<name>[?query] answers the file DIR/<name> with Content-Length and
Last-Modified; a request with If-Modified-Since not older than the file's time gets
304. A missing file gets 404. A request of /Av/checksum.txt when that file is missing
and DIR/Av exists first makes it with md5sum over the folder's other files.

--script FILE (read again at every request, may be absent) holds JSON:
    {"/cfg.html": ["404", "ok", "500"], "/db.def": ["truncated"]}
each request of that path takes the first mode of its list and the file is rewritten
without it (a list that runs empty leaves the path to its normal answer). Modes:
    ok             normal answer
    404, 500, ...  that status with a short error page
    truncated      headers claim the whole file, half of it is sent, then close
    slow:<ms>      waits, then answers normally
    large:<n>      n bytes of 'A' with status 200
    hang           reads the request and never answers (until the client leaves)
    type:<text>    normal answer with that Content-Type (default application/octet-stream)

--tls-cert/--tls-key: speak https with that certificate chain (PEM) and key.

--log FILE: one JSON line per request (method, path, headers) appended.
The server ends on SIGTERM or when its standard input is closed with --stdin-watch.
"""
import argparse
import email.utils
import http.server
import json
import os
import socketserver
import ssl
import subprocess
import sys
import threading
import time

MAX_SCRIPT_BYTES = 1 << 20


class State:
    def __init__(self, root, script, log):
        self.root = os.path.abspath(root)
        self.script = script
        self.log = log
        self.lock = threading.Lock()

    def take_mode(self, path):
        if not self.script:
            return "ok"
        with self.lock:
            try:
                with open(self.script, "rb") as f:
                    raw = f.read(MAX_SCRIPT_BYTES)
                table = json.loads(raw.decode("utf-8") or "{}")
            except (OSError, ValueError):
                return "ok"
            modes = table.get(path)
            if not modes:
                return "ok"
            mode = modes.pop(0)
            tmp = self.script + ".tmp"
            with open(tmp, "w") as f:
                json.dump(table, f)
            os.replace(tmp, self.script)
            return str(mode)

    def record(self, handler):
        if not self.log:
            return
        entry = {
            "method": handler.command,
            "path": handler.path,
            "headers": {k: v for k, v in handler.headers.items()},
        }
        with self.lock:
            with open(self.log, "a") as f:
                f.write(json.dumps(entry) + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "KvDownloadPoint/1"

    def log_message(self, fmt, *args):
        pass

    def send_bytes(self, status, body, extra=None, declared=None, content_type="application/octet-stream"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body) if declared is None else declared))
        self.send_header("Connection", "close")
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        self.close_connection = True

    def do_GET(self):
        st = self.server.state
        st.record(self)
        path = self.path.split("?", 1)[0]
        mode = st.take_mode(path)
        content_type = "application/octet-stream"
        if mode.startswith("type:"):
            content_type = mode[5:]
            mode = "ok"
        if mode.startswith("slow:"):
            time.sleep(int(mode[5:]) / 1000.0)
            mode = "ok"
        if mode == "hang":
            # Holds the connection until the client gives up.
            try:
                while self.rfile.read(1):
                    pass
            except OSError:
                pass
            self.close_connection = True
            return
        if mode.isdigit():
            self.send_bytes(int(mode), b"<html><body>error %s</body></html>" % mode.encode())
            return
        if mode.startswith("large:"):
            self.send_bytes(200, b"A" * int(mode[6:]))
            return
        name = path.lstrip("/")
        full = os.path.abspath(os.path.join(st.root, name))
        if name == AV_LIST and not os.path.exists(full):
            make_av_list(os.path.dirname(full))
        if not name or not full.startswith(st.root + os.sep) or not os.path.isfile(full):
            self.send_bytes(404, b"<html><body>not found</body></html>")
            return
        with open(full, "rb") as f:
            body = f.read()
        mtime = int(os.path.getmtime(full))
        headers = {"Last-Modified": email.utils.formatdate(mtime, usegmt=True)}
        since = self.headers.get("If-Modified-Since")
        if since:
            try:
                t = email.utils.parsedate_to_datetime(since).timestamp()
            except (TypeError, ValueError):
                t = None
            if t is not None and t >= mtime:
                self.send_response(304)
                self.send_header("Content-Length", "0")
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True
                return
        if mode == "truncated":
            self.send_bytes(200, body[: len(body) // 2], headers, declared=len(body))
            return
        self.send_bytes(200, body, headers, content_type=content_type)


AV_LIST = "Av/checksum.txt"


def make_av_list(folder):
    """The antivirus data list: "checksum.txt" of the Av folder as md5sum writes it for
    the folder's other files, made when a client asks for it and it is missing."""
    if not os.path.isdir(folder):
        return
    names = sorted(n for n in os.listdir(folder)
                   if n != "checksum.txt" and os.path.isfile(os.path.join(folder, n)))
    listing = b""
    if names:
        listing = subprocess.run(["md5sum", "--"] + names, cwd=folder, check=True,
                                 stdout=subprocess.PIPE).stdout
    tmp = os.path.join(folder, "checksum.txt.tmp")
    with open(tmp, "wb") as f:
        f.write(listing)
    os.replace(tmp, os.path.join(folder, "checksum.txt"))


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--port-file")
    ap.add_argument("--script")
    ap.add_argument("--log")
    ap.add_argument("--stdin-watch", action="store_true")
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    a = ap.parse_args()
    srv = Server(("127.0.0.1", 0), Handler)
    if a.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.tls_cert, a.tls_key)
        # The handshake happens on the handler's thread, at its first read.
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True, do_handshake_on_connect=False)
    srv.state = State(a.root, a.script, a.log)
    port = srv.server_address[1]
    if a.port_file:
        tmp = a.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % port)
        os.replace(tmp, a.port_file)
    print("PORT %d" % port, flush=True)
    if a.stdin_watch:
        def watch():
            sys.stdin.read()
            srv.shutdown()
        threading.Thread(target=watch, daemon=True).start()
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
