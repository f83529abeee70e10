#!/usr/bin/python3
"""Mails of the relay tests, written by Python's email (standard library only).

    pop3_mails.py write DIR [SIZE]   1.eml plain, 2.eml a binary attachment,
                                     3.eml the EICAR test file beside a clean file;
                                     with SIZE: one plain mail of about SIZE bytes
    pop3_mails.py uu DIR             uu1.eml the EICAR test file uuencoded ("x-uuencode")
                                     beside a clean uuencoded file, uu2.eml the test file
                                     as the whole mail ("uue"), uu3.eml a clean file in
                                     "uuencode", uu4.eml a file in an encoding nobody knows
    pop3_mails.py hostile DIR        NAME.eml: the test file in uuencode spelled every way
                                     senders spell it (inline in a plain mail and in a text
                                     part, in parts under each name of the encoding, two
                                     files, no "end", counts that disagree with the lines,
                                     ...), attachments whose names hold markup, control and
                                     direction characters or 5000 letters, and clean
                                     variants (clean-*.eml)
    pop3_mails.py files FILE         what a mail program can get out of a delivered mail:
                                     "eicar <where>" for every way the test file comes out
                                     (Python's email per part; every inline uuencoded block,
                                     decoded by each line's count and by each line's
                                     length), "removal said" when a part or block says
                                     a file was deleted, "block I SHA" for each inline
                                     uuencoded block (its bytes by count), "blocks N"
    pop3_mails.py parts FILE         "name sha256" per attachment, "defects n"
"""
import base64
import binascii
import hashlib
import io
import os
import random
import re
import sys
import urllib.parse
from email import policy
from email.message import EmailMessage
from email.parser import BytesParser


def base(subject):
    m = EmailMessage(policy=policy.SMTP)
    m["From"] = "sender@example.org"
    m["To"] = "test@example.org"
    m["Subject"] = subject
    return m


def write(d, size=None):
    os.makedirs(d, exist_ok=True)
    if size:
        m = base("big")
        line = "Lorem ipsum dolor sit amet, consectetur adipiscing elit. .start\n"
        m.set_content(line * (size // len(line) + 1))
        open(os.path.join(d, "1.eml"), "wb").write(m.as_bytes())
        return
    m = base("plain")
    m.set_content("Hello.\n.a line starting with a dot\n\nBye.\n")
    open(os.path.join(d, "1.eml"), "wb").write(m.as_bytes())
    m = base("attachment")
    m.set_content("See the attachment.\n")
    rnd = random.Random(35)
    m.add_attachment(bytes(rnd.randrange(256) for _ in range(5001)), maintype="application",
                     subtype="octet-stream", filename="data.bin")
    open(os.path.join(d, "2.eml"), "wb").write(m.as_bytes())
    m = base("infected")
    m.set_content("Two files.\n")
    eicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
    m.add_attachment(eicar.encode(), maintype="application", subtype="octet-stream", filename="eicar.com")
    m.add_attachment(b"clean notes\n", maintype="application", subtype="octet-stream", filename="notes.bin")
    open(os.path.join(d, "3.eml"), "wb").write(m.as_bytes())


def uuencoded(data, name):
    text = "begin 644 %s\n" % name
    for i in range(0, len(data), 45):
        text += binascii.b2a_uu(data[i:i + 45], backtick=True).decode("ascii")
    return text + "`\nend\n"


def uu(d):
    os.makedirs(d, exist_ok=True)
    eicar = ("X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*").encode()
    rnd = random.Random(36)

    def mixed(subject, text, files):
        m = base(subject)
        m.set_content(text)
        m.make_mixed()
        for encoding, name, body in files:
            part = EmailMessage(policy=policy.SMTP)
            part["Content-Type"] = 'application/octet-stream; name="%s"' % name
            part["Content-Transfer-Encoding"] = encoding
            part.set_payload(body)
            m.attach(part)
        return m

    m = mixed("uu infected", "Two uuencoded files.\n",
              [("x-uuencode", "eicar.com", uuencoded(eicar, "eicar.com")),
               ("x-uuencode", "notes.bin", uuencoded(b"clean notes\n", "notes.bin"))])
    open(os.path.join(d, "uu1.eml"), "wb").write(m.as_bytes())
    m = base("uue whole")
    m["Content-Type"] = "application/octet-stream"
    m["Content-Transfer-Encoding"] = "uue"
    m.set_payload(uuencoded(eicar, "eicar.com"))
    open(os.path.join(d, "uu2.eml"), "wb").write(m.as_bytes())
    m = mixed("uu clean", "A clean uuencoded file.\n",
              [("uuencode", "data.bin", uuencoded(bytes(rnd.randrange(256) for _ in range(3000)), "data.bin"))])
    open(os.path.join(d, "uu3.eml"), "wb").write(m.as_bytes())
    m = mixed("odd encoding", "A file in an encoding nobody knows.\n",
              [("x-gzip64", "odd.bin", "H4sIAAAAAAAAA8tIzcnJBwCGphA2BgAAAA==\n")])
    open(os.path.join(d, "uu4.eml"), "wb").write(m.as_bytes())


EICAR = ("X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*").encode()
HEAD = "From: a@example.com\r\nTo: b@example.com\r\nSubject: test\r\nMIME-Version: 1.0\r\n"


def uu_crlf(data, name="e.com", mode="644", end=True, zero="`"):
    lines = ["begin %s %s" % (mode, name)]
    for i in range(0, len(data), 45):
        lines.append(binascii.b2a_uu(data[i:i + 45], backtick=True).decode().rstrip("\n"))
    lines.append(zero)
    if end:
        lines.append("end")
    return "\r\n".join(lines) + "\r\n"


def with_part(part_headers, body, text="hello"):
    return (HEAD + 'Content-Type: multipart/mixed; boundary="B"\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\n' +
            text + "\r\n--B\r\n" + part_headers + "\r\n" + body + "--B--\r\n")


def uu_part(body, encoding="x-uuencode"):
    return with_part('Content-Type: application/octet-stream; name="e.com"\r\nContent-Transfer-Encoding: %s\r\n'
                     % encoding, body)


def named_attachment(name_param):
    return with_part("Content-Type: application/octet-stream; " + name_param +
                     "\r\nContent-Transfer-Encoding: base64\r\n", base64.b64encode(EICAR).decode() + "\r\n")


def short_count(data):
    # The first line's count says 10 bytes; the line carries 45.
    lines = uu_crlf(data).split("\r\n")
    lines[1] = chr(32 + 10) + lines[1][1:]
    return "\r\n".join(lines)


def hostile(d):
    os.makedirs(d, exist_ok=True)
    clean = bytes(random.Random(37).randrange(256) for _ in range(200))
    m = {
        "b64_control": named_attachment('name="e.com"'),
        "uu_cte": uu_part(uu_crlf(EICAR)),
        "uu_upper": uu_part(uu_crlf(EICAR), "X-UUENCODE"),
        "uu_folded": uu_part(uu_crlf(EICAR), "\r\n x-uue"),
        "uu_quoted": uu_part(uu_crlf(EICAR), '"x-uuencode"'),
        "uu_space_zero": uu_part(uu_crlf(EICAR, zero=" "), "uuencode"),
        "uu_noend": uu_part(uu_crlf(EICAR, end=False)),
        "uu_mode0644": uu_part(uu_crlf(EICAR, mode="0644", name="my e.com"), "x-uue"),
        "uu_preamble": uu_part("some words first\r\n\r\n" + uu_crlf(EICAR) + "trailing words\r\n"),
        "uu_two_files": uu_part(uu_crlf(b"harmless bytes\n", name="a.txt") + uu_crlf(EICAR, name="b.com")),
        "uu_in_text_plain": HEAD + "Content-Type: text/plain\r\n\r\nSee the file below.\r\n\r\n" + uu_crlf(EICAR) +
                            "\r\nbye\r\n",
        "uu_toplevel": HEAD + 'Content-Type: application/octet-stream; name="e.com"\r\n'
                              "Content-Transfer-Encoding: x-uuencode\r\n\r\n" + uu_crlf(EICAR),
        "uu_no_mime": "From: a@example.com\r\nTo: b@example.com\r\nSubject: uu\r\n\r\n" + uu_crlf(EICAR),
        "uu_lf_lines": uu_part(uu_crlf(EICAR).replace("\r\n", "\n")),
        "uu_short_len": uu_part(short_count(EICAR)),
        "n_markup": named_attachment('name="<a href=\'http://evil.example/restore\'><b><font size=6 color=red>'
                                     'YOUR MAIL IS HELD: CLICK HERE TO RESTORE IT</font></b></a>'
                                     '<img src=\'/usr/share/pixmaps/debian-logo.png\'>"'),
        "n_ctrl": named_attachment("name*=utf-8''" + urllib.parse.quote("a\x1b[31mRED\x1b[0m\u202egnp.exe\nsecond line\tTAB")),
        "n_long": named_attachment('name="' + "L" * 5000 + '.com"'),
        # Clean files: decoded whole and called scanned, or not whole and not called so.
        "clean-inline": HEAD + "Content-Type: text/plain\r\n\r\nThe file:\r\n" + uu_crlf(clean, name="c.bin") +
                        "bye\r\n",
        "clean-inline-no-mime": "Subject: uu\r\n\r\n" + uu_crlf(clean, name="c.bin"),
        "clean-two-files": uu_part(uu_crlf(clean, name="a.bin") + uu_crlf(clean, name="b.bin")),
        "clean-inline-noend": HEAD + "Content-Type: text/plain\r\n\r\nThe file:\r\n" +
                              uu_crlf(clean, name="c.bin", end=False),
        "clean-inline-short-count": HEAD + "Content-Type: text/plain\r\n\r\n" + short_count(clean),
        "clean-inline-blank-line": HEAD + "Content-Type: text/plain\r\n\r\n" +
                                   uu_crlf(clean * 2, name="c.bin").replace("\r\n", "\r\n\r\n", 3),
    }
    for name, text in m.items():
        open(os.path.join(d, name + ".eml"), "wb").write(text.encode())


def uu_chars(chars, n):
    """The first n bytes that uuencode characters carry (6 bits each)."""
    bits, acc, out = 0, 0, bytearray()
    for c in chars:
        acc = (acc << 6 | ((ord(c) - 32) & 63)) & 0xFFFFFF
        bits += 6
        if bits >= 8:
            bits -= 8
            out.append((acc >> bits) & 0xFF)
    return bytes(out[:n])


def uu_blocks(text):
    """Every "begin NNN name" ... "end" block of a text (to the text's end without "end"),
    decoded by each line's count and by each line's length."""
    blocks = []
    for match in re.finditer(r"^begin[ \t]+[0-7]{1,10}(?:[ \t][^\n]*)?\n(.*?)(?:^end[ \t\r]*$|\Z)", text, re.S | re.M):
        by_count, by_length = b"", b""
        for line in match.group(1).split("\n"):
            line = line.rstrip("\r")
            if not line:
                continue
            chars = line[1:]
            by_count += uu_chars(chars, (ord(line[0]) - 32) & 63)
            chars = chars.rstrip(" \t")
            by_length += uu_chars(chars, len(chars) * 3 // 4)
        blocks.append((by_count, by_length))
    return blocks


def files(path):
    raw = open(path, "rb").read()
    m = BytesParser(policy=policy.default).parse(io.BytesIO(raw))
    said = b"Deleted by " in raw
    for i, p in enumerate(m.walk()):
        if p.is_multipart():
            continue
        try:
            data = p.get_payload(decode=True) or b""
        except Exception:
            data = b""
        said = said or b"Deleted by " in data
        if EICAR in data:
            print("eicar part %d" % i)
    if EICAR in raw:
        print("eicar raw")
    blocks = uu_blocks(raw.decode("latin-1"))
    if said or any(b"Deleted by " in by_count for by_count, _ in blocks):
        print("removal said")
    for i, (by_count, by_length) in enumerate(blocks):
        if EICAR in by_count:
            print("eicar block %d by count" % i)
        if EICAR in by_length:
            print("eicar block %d by length" % i)
        print("block", i, hashlib.sha256(by_count).hexdigest()[:16])
    print("blocks", len(blocks))


def parts(path):
    m = BytesParser(policy=policy.default).parse(open(path, "rb"))
    print("defects", len(m.defects) + sum(len(p.defects) for p in m.walk()))
    for p in m.walk():
        name = p.get_filename()
        if name:
            print(name, hashlib.sha256(p.get_payload(decode=True) or b"").hexdigest())


if __name__ == "__main__":
    if sys.argv[1] == "write":
        write(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else None)
    elif sys.argv[1] == "uu":
        uu(sys.argv[2])
    elif sys.argv[1] == "hostile":
        hostile(sys.argv[2])
    elif sys.argv[1] == "files":
        files(sys.argv[2])
    else:
        parts(sys.argv[2])
