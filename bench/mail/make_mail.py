#!/usr/bin/python3
"""make_mail.py OUT BYTES: a mail of about BYTES with a short text and a binary
attachment (base64), as Python's email writes it; the mbox form beside it (OUT.mbox)."""
import os
import random
import sys
from email import policy
from email.message import EmailMessage

out, size = sys.argv[1], int(sys.argv[2])
m = EmailMessage(policy=policy.SMTP)
m["From"] = "sender@example.org"
m["To"] = "test@example.org"
m["Subject"] = "big"
m.set_content("The file is attached.\n")
m.add_attachment(random.Random(7).randbytes(size * 3 // 4), maintype="application", subtype="octet-stream",
                 filename="big.bin")
data = m.as_bytes()
with open(out, "wb") as f:
    f.write(data)
with open(out + ".mbox", "wb") as f:
    f.write(b"From sender@example.org Sun Dec 13 00:00:00 2026\n" + data.replace(b"\r\n", b"\n") + b"\n")
