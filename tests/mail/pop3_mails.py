#!/usr/bin/python3
"""Mails of the relay tests, written by Python's email (standard library only).

    pop3_mails.py write DIR [SIZE]   1.eml plain, 2.eml a binary attachment,
                                     3.eml the EICAR test file beside a clean file;
                                     with SIZE: one plain mail of about SIZE bytes
    pop3_mails.py uu DIR             uu1.eml the EICAR test file uuencoded ("x-uuencode")
                                     beside a clean uuencoded file, uu2.eml the test file
                                     as the whole mail ("uue"), uu3.eml a clean file in
                                     "uuencode", uu4.eml a file in an encoding nobody knows
    pop3_mails.py parts FILE         "name sha256" per attachment, "defects n"
"""
import binascii
import hashlib
import os
import random
import sys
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
    else:
        parts(sys.argv[2])
