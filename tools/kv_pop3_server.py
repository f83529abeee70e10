#!/usr/bin/python3
"""A scripted POP3 server for tests of mail programs (standard library only).

    kv_pop3_server.py --mails DIR [--host 127.0.0.1] [--port 0] [--trickle]
        [--close-mid-mail] [--unsolicited TEXT] [--odd-stat] [--lifetime 300]
        [--port-file FILE] [--accept-log FILE]

Serves the files of DIR (sorted by name) as messages 1..n to the user "test" with the
password "secret" (USER/PASS or AUTH PLAIN, with its "+ " continuation). Commands:
CAPA, USER, PASS, AUTH, STAT, LIST [n], UIDL [n], RETR n, TOP n k, DELE, NOOP, RSET,
QUIT. The answers to all complete command lines that arrived together go out in one
write (pipelining). --trickle sends every answer in pieces of 1 to 7 bytes;
--close-mid-mail closes the connection half way through each RETR answer;
--unsolicited sends TEXT after the answer to NOOP; --odd-stat answers STAT with a line
that starts with neither '+' nor '-'. Prints "listening on PORT". Ends on SIGTERM, when
its parent ends, or after --lifetime seconds. --port-file: the port is also written
there (whole, by a rename); --accept-log: a line "accepted" per connection.
"""
import argparse
import base64
import hashlib
import os
import random
import socket
import sys
import threading
import time


def stuffed(mail):
    lines = mail.split(b"\r\n")
    return b"\r\n".join(b"." + l if l.startswith(b".") else l for l in lines)


class Session:
    def __init__(self, conn, args, mails):
        self.conn, self.args, self.mails = conn, args, mails
        self.user = None
        self.authed = False
        self.auth_pending = False

    def send(self, data):
        if not self.args.trickle:
            self.conn.sendall(data)
            return
        at = 0
        while at < len(data):
            n = random.randint(1, 7)
            self.conn.sendall(data[at:at + n])
            at += n
            time.sleep(0.0005)

    def message(self, arg):
        try:
            n = int(arg.split()[0])
        except (ValueError, IndexError):
            return None, None
        if 1 <= n <= len(self.mails):
            return n, self.mails[n - 1]
        return None, None

    def answer(self, line):
        if self.auth_pending:
            self.auth_pending = False
            try:
                parts = base64.b64decode(line).split(b"\0")
                ok = parts[1:] == [b"test", b"secret"]
            except Exception:
                ok = False
            self.authed = ok
            return b"+OK logged in\r\n" if ok else b"-ERR auth failed\r\n"
        cmd, _, arg = line.partition(b" ")
        cmd = cmd.upper()
        arg = arg.decode("latin-1")
        if cmd == b"CAPA":
            return b"+OK\r\nTOP\r\nUIDL\r\nUSER\r\nSASL PLAIN\r\n.\r\n"
        if cmd == b"USER":
            self.user = arg
            return b"+OK\r\n"
        if cmd == b"PASS":
            self.authed = self.user == "test" and arg == "secret"
            return b"+OK logged in\r\n" if self.authed else b"-ERR wrong\r\n"
        if cmd == b"AUTH":
            if arg.upper() != "PLAIN":
                return b"-ERR unknown mechanism\r\n"
            self.auth_pending = True
            return b"+ \r\n"
        if cmd == b"QUIT":
            return b"+OK bye\r\n"
        if cmd in (b"NOOP", b"RSET"):
            extra = self.args.unsolicited.encode() if cmd == b"NOOP" and self.args.unsolicited else b""
            return b"+OK\r\n" + extra
        if not self.authed:
            return b"-ERR not logged in\r\n"
        sizes = [len(m) for m in self.mails]
        if cmd == b"STAT":
            if self.args.odd_stat:
                return b"* odd status\r\n"
            return b"+OK %d %d\r\n" % (len(sizes), sum(sizes))
        if cmd in (b"LIST", b"UIDL"):
            def item(i):
                if cmd == b"LIST":
                    return b"%d %d" % (i, sizes[i - 1])
                return b"%d uid-%s" % (i, hashlib.sha1(self.mails[i - 1]).hexdigest()[:12].encode())
            if arg.strip():
                n, _ = self.message(arg)
                return b"+OK " + item(n) + b"\r\n" if n else b"-ERR no such message\r\n"
            body = b"".join(item(i) + b"\r\n" for i in range(1, len(sizes) + 1))
            return b"+OK %d messages\r\n" % len(sizes) + body + b".\r\n"
        if cmd == b"DELE":
            n, _ = self.message(arg)
            return b"+OK deleted\r\n" if n else b"-ERR no such message\r\n"
        if cmd in (b"RETR", b"TOP"):
            n, mail = self.message(arg)
            if not n:
                return b"-ERR no such message\r\n"
            if cmd == b"TOP":
                try:
                    k = int(arg.split()[1])
                except (ValueError, IndexError):
                    return b"-ERR syntax\r\n"
                head, _, body = mail.partition(b"\r\n\r\n")
                mail = head + b"\r\n\r\n" + b"\r\n".join(body.split(b"\r\n")[:k])
            text = stuffed(mail.rstrip(b"\r\n"))
            return b"+OK %d octets\r\n" % len(mail) + text + b"\r\n.\r\n"
        return b"-ERR unknown command\r\n"

    def run(self):
        self.send(b"+OK scripted ready\r\n")
        buf = b""
        while True:
            data = self.conn.recv(65536)
            if not data:
                return
            buf += data
            out = b""
            quit_seen = False
            while b"\r\n" in buf:
                line, buf = buf.split(b"\r\n", 1)
                answer = self.answer(line)
                if self.args.close_mid_mail and line.upper().startswith(b"RETR") and answer.startswith(b"+OK"):
                    self.send(out + answer[:len(answer) // 2])
                    return
                out += answer
                quit_seen = quit_seen or line.upper() == b"QUIT"
            if out:
                self.send(out)
            if quit_seen:
                return


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--mails", required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--trickle", action="store_true")
    p.add_argument("--close-mid-mail", action="store_true")
    p.add_argument("--unsolicited", default="")
    p.add_argument("--odd-stat", action="store_true")
    p.add_argument("--lifetime", type=float, default=300)
    p.add_argument("--port-file", default="")
    p.add_argument("--accept-log", default="")
    args = p.parse_args()
    if not args.host.startswith("127."):
        sys.exit("loopback addresses only")
    names = sorted(os.listdir(args.mails))
    mails = [open(os.path.join(args.mails, n), "rb").read() for n in names]
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((args.host, args.port))
    srv.listen(64)
    print("listening on %d" % srv.getsockname()[1], flush=True)
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write("%d\n" % srv.getsockname()[1])
        os.rename(args.port_file + ".tmp", args.port_file)
    parent = os.getppid()
    start = time.time()

    def watch():
        while os.getppid() == parent and time.time() - start < args.lifetime:
            time.sleep(0.2)
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()

    def serve(conn):
        with conn:
            try:
                Session(conn, args, mails).run()
            except OSError:
                pass

    while True:
        conn, _ = srv.accept()
        if args.accept_log:
            with open(args.accept_log, "a") as f:
                f.write("accepted\n")
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
