#!/usr/bin/python3
"""Mails of the relay tests, written by Python's email (standard library only).

    pop3_mails.py write DIR [SIZE]   1.eml plain, 2.eml a binary attachment,
                                     3.eml the EICAR test file beside a clean file;
                                     with SIZE: one plain mail of about SIZE bytes
    pop3_mails.py parts FILE         "name sha256" per attachment, "defects n"
"""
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
    else:
        parts(sys.argv[2])
