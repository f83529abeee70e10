#!/usr/bin/python3
"""Independent peer of the MIME tests, on Python's standard library only.

  mime_peer.py b64decode IN OUT    IN: one hex string per line; OUT: the decoded bytes (hex)
  mime_peer.py qpdecode IN OUT     the same with quopri
  mime_peer.py uudecode IN OUT     the same for a body in "x-uuencode", as Python's email
                                   package decodes it (its bytes as they stand when it
                                   cannot)
  mime_peer.py header IN OUT       IN: hex of "Name: value" field texts; OUT: hex of the
                                   value as Python's email package decodes it (UTF-8)
  mime_peer.py fixtures DIR        writes the fixture mails DIR/*.eml
  mime_peer.py mailfixtures DIR    writes the mails of the rewriting tests DIR/*.eml
  mime_peer.py zipmail OUT         writes a mail with a zip attachment holding the EICAR
                                   test file and one holding text
  mime_peer.py tree IN OUT...      OUT: the tree of the mail IN, one line per body:
                                   depth|type/subtype|hex(file name)|hex(decoded content)|
                                   "a" for a part shown as a file (a file name, or the
                                   disposition "attachment")
                                   then "defects N" and one line per defect; several
                                   IN OUT pairs may follow
  mime_peer.py texts IN OUT        OUT: one line per text part that is not a file: the
                                   hex of its text as its declared charset and transfer
                                   encoding read (UTF-8), or "undecodable"
"""
import base64
import binascii
import email
import email.encoders
import email.header
import email.policy
import email.utils
import os
import quopri
import random
import sys
from email.message import EmailMessage, Message
from email.mime.application import MIMEApplication
from email.mime.base import MIMEBase
from email.mime.message import MIMEMessage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText


def read_rows(path):
    with open(path) as f:
        return [bytes.fromhex(l.rstrip("\n")) for l in f]


def write_rows(path, rows):
    with open(path, "w") as f:
        for r in rows:
            f.write(r.hex() + "\n")


def b64decode(data):
    # What a lenient mail reader does: junk skipped, missing padding supplied.
    return base64.b64decode(data + b"==", validate=False)


def uudecode(data):
    m = Message()
    m["Content-Transfer-Encoding"] = "x-uuencode"
    m.set_payload(data)
    return m.get_payload(decode=True)


def uuencode(data, name="file.bin", lf=False):
    """A uuencoded file as uuencode(1) writes it (zero as '`')."""
    out = b"begin 644 " + name.encode() + b"\n"
    for i in range(0, len(data), 45):
        out += binascii.b2a_uu(data[i:i + 45], backtick=True)
    out += b"`\nend\n"
    return out if lf else out.replace(b"\n", b"\r\n")


def uupart(data, name, encoding="x-uuencode", ctype="application/octet-stream"):
    part = Message()
    part["Content-Type"] = ctype + '; name="%s"' % name
    part["Content-Transfer-Encoding"] = encoding
    part.set_payload(uuencode(data, name).decode("ascii"))
    return part


def header_value(field):
    msg = email.message_from_bytes(field + b"\r\n\r\n", policy=email.policy.default)
    name = field.split(b":", 1)[0].decode()
    return str(msg[name]).encode("utf-8")


def rand_bytes(rng, n):
    return bytes(rng.getrandbits(8) for _ in range(n))


def attachment(data, name, maintype="application", subtype="octet-stream"):
    part = MIMEBase(maintype, subtype, name=name)
    part.set_payload(data)
    email.encoders.encode_base64(part)
    part.add_header("Content-Disposition", "attachment", filename=name)
    return part


def crlf(msg, lf=False):
    policy = email.policy.compat32.clone(linesep="\n" if lf else "\r\n")
    return msg.as_bytes(policy=policy)


def fixtures(outdir):
    rng = random.Random(20261212)
    mails = {}

    m = MIMEText("Hello,\r\nthis is a plain mail.\r\n.\r\nBye\r\n", "plain", "us-ascii")
    m["Subject"] = "plain"
    m["From"] = "a@example.org"
    mails["plain"] = crlf(m)

    m = MIMEMultipart("mixed")
    m["Subject"] = "odd sizes"
    m.attach(MIMEText("see the attachments\r\n"))
    for n in (1, 2, 3, 4, 5, 1000, 1001, 5000):
        m.attach(attachment(rand_bytes(rng, n), "blob%d.bin" % n))
    mails["odd_binary"] = crlf(m)

    alt = MIMEMultipart("alternative")
    alt["Subject"] = "alternative"
    alt.attach(MIMEText("caf\u00e9 " * 40 + "\r\nend = here\r\n", "plain", "utf-8"))
    alt.attach(MIMEText("<html><body><p>caf\u00e9</p></body></html>\r\n", "html", "utf-8"))
    for part in alt.get_payload():
        data = part.get_payload(decode=True)
        del part["Content-Transfer-Encoding"]
        part.set_payload(quopri.encodestring(data).decode())
        part["Content-Transfer-Encoding"] = "quoted-printable"
    mails["alternative"] = crlf(alt)

    inner = MIMEMultipart("mixed")
    inner["Subject"] = "inner"
    inner["From"] = "b@example.org"
    inner.attach(MIMEText("inner text\r\n"))
    inner.attach(attachment(rand_bytes(rng, 77), "inner.dat"))
    related = MIMEMultipart("related")
    related.attach(MIMEText("<img src=cid:x>", "html"))
    related.attach(attachment(rand_bytes(rng, 301), "x.png", "image", "png"))
    alt2 = MIMEMultipart("alternative")
    alt2.attach(MIMEText("plain side\r\n"))
    alt2.attach(related)
    outer = MIMEMultipart("mixed")
    outer["Subject"] = "nested"
    outer.attach(alt2)
    outer.attach(MIMEMessage(inner))
    outer.attach(attachment(rand_bytes(rng, 10), "last.bin"))
    mails["nested"] = crlf(outer)

    mails["quoted_boundary"] = (
        b"Subject: quoted boundary\r\n"
        b"Content-Type: multipart/mixed;\r\n boundary=\"=_a b;c\"\r\n\r\n"
        b"preamble text\r\n"
        b"--=_a b;c\r\nContent-Type: text/plain\r\n\r\nfirst\r\n"
        b"--=_a b;c\r\nContent-Type: application/octet-stream; name=\"x y.bin\"\r\n"
        b"Content-Transfer-Encoding: base64\r\n\r\nAAECAwQ=\r\n"
        b"--=_a b;c--\r\nepilogue\r\n")

    mails["empty_preamble"] = (
        b"Content-Type: multipart/mixed; boundary=XYZ\r\n\r\n"
        b"--XYZ\r\n\r\nno header at all\r\n"
        b"--XYZ\r\nContent-Type: text/html\r\n\r\n<p>x</p>\r\n--XYZ--\r\n")

    mails["missing_close"] = (
        b"Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
        b"--b1\r\nContent-Type: text/plain\r\n\r\none\r\n"
        b"--b1\r\nContent-Type: application/octet-stream; name=a.bin\r\n"
        b"Content-Transfer-Encoding: base64\r\n\r\n" + base64.encodebytes(rand_bytes(rng, 200)).replace(b"\n", b"\r\n"))

    mails["boundary_like"] = (
        b"Content-Type: multipart/mixed; boundary=\"bnd\"\r\n\r\n"
        b"--bnd\r\nContent-Type: text/plain\r\n\r\n"
        b"--bndX is not a delimiter\r\n--bnd text is not one either\r\n --bnd\r\n-- bnd\r\nend\r\n"
        b"--bnd \t\r\nContent-Type: text/plain; name=\"two.txt\"\r\n\r\nsecond\r\n--bnd--")

    h = Message()
    h["Subject"] = email.header.Header("Gr\u00fc\u00dfe aus K\u00f6ln, " * 6, "utf-8")
    h["From"] = email.header.Header("J\u00fcrgen M\u00fcller", "iso-8859-1").encode() + " <jm@example.org>"
    h["To"] = "a@example.org,\r\n\tb@example.org"
    h["X-Long"] = "word " * 30
    h["Content-Type"] = "text/plain; charset=utf-8"
    h.set_payload("body\r\n")
    raw = crlf(h).replace(b"Content-Type", b"X-Raw: caf\xc3\xa9 8-bit\r\nContent-Type", 1)
    mails["headers"] = raw

    ea = MIMEMultipart("mixed")
    ea.attach(MIMEText("x\r\n"))
    part = MIMEApplication(rand_bytes(rng, 33))
    part.set_param("name", email.header.Header("r\u00e9sum\u00e9.pdf", "utf-8").encode())
    ea.attach(part)
    mails["encoded_name"] = crlf(ea)

    lf = MIMEMultipart("mixed")
    lf["Subject"] = "lf only"
    lf.attach(MIMEText("line one\nline two\n"))
    lf.attach(attachment(rand_bytes(rng, 101), "lf.bin"))
    qp = MIMEText("", "plain", "utf-8")
    qp.set_payload(quopri.encodestring(("x" * 100 + " \n\u00e9=\n.\n").encode()).decode())
    del qp["Content-Transfer-Encoding"]
    qp["Content-Transfer-Encoding"] = "quoted-printable"
    lf.attach(qp)
    mails["lf_only"] = crlf(lf, lf=True)

    mails["rfc2231"] = (
        b"Content-Type: multipart/mixed; boundary*0=\"ab\"; boundary*1=cd\r\n\r\n"
        b"--abcd\r\nContent-Type: text/plain\r\n\r\nfirst\r\n"
        b"--abcd\r\nContent-Type: application/pdf; name*=utf-8''r%C3%A9sum%C3%A9.pdf\r\n"
        b"Content-Transfer-Encoding: base64\r\n\r\nAAECAwQ=\r\n"
        b"--abcd\r\nContent-Type: text/plain\r\n"
        b"Content-Disposition: attachment; filename*1=\".txt\"; filename*0*=utf-8'en'a%20b\r\n\r\nsecond\r\n"
        b"--abcd\r\nContent-Type: text/csv\r\nContent-Disposition: attachment; filename=\"plain.csv\";\r\n"
        b" filename*=utf-8''other.csv\r\n\r\n1,2\r\n"
        b"--abcd--\r\n")

    os.makedirs(outdir, exist_ok=True)
    for name, data in mails.items():
        with open(os.path.join(outdir, name + ".eml"), "wb") as f:
            f.write(data)


def eicar():
    # Kept in two halves so that this file itself is not taken for the test file.
    return b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + b"EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"


def mailfixtures(outdir):
    rng = random.Random(34)
    mails = {}

    def text(body, subtype="plain"):
        m = MIMEText(body, subtype, "us-ascii")
        m["Subject"] = "row"
        return m

    mails["plain"] = crlf(text("Hello,\r\nplain text.\r\n"))
    for tag in ("body", "BODY", "html"):
        mails["html_" + tag] = crlf(text("<html><body><p>hi</p></%s>\r\n<!-- after -->" % tag, "html"))
    mails["html_none"] = crlf(text("<p>no closing tag</p>", "html"))

    m = MIMEMultipart("mixed")
    m.attach(attachment(rand_bytes(rng, 200), "first.bin"))
    m.attach(attachment(rand_bytes(rng, 5), "second.bin"))
    mails["mixed_named_first"] = crlf(m)

    m = MIMEMultipart("alternative")
    m.attach(MIMEText("plain side\r\n"))
    m.attach(MIMEText("<html><body>html side</body></html>\r\n", "html"))
    mails["alternative"] = crlf(m)

    m = MIMEMultipart("mixed")
    m.attach(MIMEText("see attached\r\n"))
    m.attach(attachment(eicar(), "eicar.com"))
    m.attach(attachment(rand_bytes(rng, 1001), "odd.bin"))
    mails["infected_attachment"] = crlf(m)

    m = MIMEBase("application", "octet-stream")
    m.set_payload(eicar())
    email.encoders.encode_base64(m)
    m["Subject"] = "single"
    mails["infected_single"] = crlf(m)

    inner = MIMEMultipart("mixed")
    inner["Subject"] = "forwarded"
    inner.attach(MIMEText("inner\r\n"))
    inner.attach(attachment(eicar(), "inner-eicar.com"))
    m = MIMEMultipart("mixed")
    m.attach(MIMEText("forwarding\r\n"))
    m.attach(MIMEMessage(inner))
    mails["eicar_in_message"] = crlf(m)

    m = MIMEMultipart("mixed")
    m.attach(MIMEText("odd\r\n"))
    m.attach(attachment(rand_bytes(rng, 4097), "odd4097.bin"))
    mails["odd_base64"] = crlf(m)

    mails["unparseable_clean"] = b"Subject: x\r\nthis line is no field\r\nnor this one"
    mails["unparseable_infected"] = (b"Subject: broken\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
                                     b"--b\r\nno field here\r\n" + eicar() + b"\r\n--b--")

    signed = MIMEMultipart("signed", protocol="application/pgp-signature", micalg="pgp-sha256")
    signed.attach(MIMEText("signed text\r\n"))
    sig = MIMEApplication(b"-----BEGIN PGP SIGNATURE-----\n...\n", "pgp-signature", email.encoders.encode_7or8bit)
    signed.attach(sig)
    mails["signed"] = crlf(signed)

    m = MIMEMultipart("mixed")
    m.attach(MIMEText("<html><body>names</body></html>", "html"))
    for name in (".", "<b>x</b>", "=?utf-8?B?%s?=" % base64.b64encode(b"a\r\nb").decode()):
        part = MIMEBase("application", "octet-stream")
        part.set_payload(eicar())
        email.encoders.encode_base64(part)
        part.set_param("name", name)
        m.attach(part)
    mails["names"] = crlf(m)

    # Files a mail program shows as attachments, whatever field names them: none of them
    # gets the banner.
    m = EmailMessage(policy=email.policy.SMTP)
    m["Subject"] = "csv"
    m.set_content("Figures attached.\n")
    m.add_attachment("id,value\n1,10\n2,20\n", subtype="csv", filename="data.csv")
    mails["csv_disposition_only"] = bytes(m)
    m = MIMEMultipart("mixed")
    m.attach(MIMEText("the body\r\n"))
    part = MIMEText("a report\r\n")
    part.add_header("Content-Disposition", "attachment")
    m.attach(part)
    part = MIMEText("inline but named\r\n")
    part.add_header("Content-Disposition", "inline", filename="notes.txt")
    m.attach(part)
    mails["attachment_dispositions"] = crlf(m)
    m = MIMEText("only a file\r\n")
    m.add_header("Content-Disposition", "attachment", filename="only.txt")
    mails["single_attachment"] = crlf(m)
    # Mails whose last line is empty, and a header whose blank line is the mail's end.
    m = MIMEText("ends with an empty line\r\n\r\n")
    m.add_header("Content-Disposition", "attachment", filename="blank.txt")
    mails["attachment_blank_end"] = crlf(m)
    mails["header_only"] = b"Subject: no body\r\nContent-Type: application/octet-stream\r\n\r\n"

    # The boundary and the file name in RFC 2231 form.
    m = MIMEMultipart("mixed", boundary="B2231")
    m.attach(MIMEText("see attached\r\n"))
    m.attach(attachment(eicar(), "eicar.com"))
    raw = crlf(m).replace(b'boundary="B2231"', b'boundary*0="B22"; boundary*1="31"')
    mails["rfc2231_eicar"] = raw.replace(b'filename="eicar.com"', b"filename*=utf-8''eic%61r.com")

    # Files in uuencode, under each of its names, a file in an encoding nobody knows, and
    # a uuencoded file cut short.
    for encoding in ("x-uuencode", "uuencode", "x-uue", "uue"):
        m = MIMEMultipart("mixed")
        m["Subject"] = "uu " + encoding
        m.attach(MIMEText("see attached\r\n"))
        m.attach(uupart(eicar(), "eicar.com", encoding))
        m.attach(uupart(rand_bytes(rng, 300), "keep.bin", encoding))
        mails["uu_eicar_" + encoding.replace("-", "_")] = crlf(m)
    m = Message()
    m["Subject"] = "uu single"
    m["Content-Type"] = "application/octet-stream"
    m["Content-Transfer-Encoding"] = "x-uuencode"
    m.set_payload(uuencode(eicar(), "eicar.com").decode("ascii"))
    mails["uu_eicar_single"] = crlf(m)
    m = MIMEMultipart("mixed")
    m["Subject"] = "uu clean"
    m.attach(MIMEText("a clean file\r\n"))
    m.attach(uupart(rand_bytes(rng, 500), "clean.bin"))
    mails["uu_clean"] = crlf(m)
    m = MIMEMultipart("mixed")
    m["Subject"] = "uu cut"
    m.attach(MIMEText("cut short\r\n"))
    cut = uupart(eicar(), "eicar.com")
    cut.set_payload(cut.get_payload().split("`\r\nend")[0])
    m.attach(cut)
    mails["uu_eicar_cut"] = crlf(m)
    for name, data in (("unknown_encoding", rand_bytes(rng, 64).hex().encode()), ("unknown_encoding_eicar", eicar())):
        m = MIMEMultipart("mixed")
        m["Subject"] = name
        m.attach(MIMEText("an odd encoding\r\n"))
        part = Message()
        part["Content-Type"] = 'application/octet-stream; name="odd.bin"'
        part["Content-Transfer-Encoding"] = "x-gzip64"
        part.set_payload(data.decode("ascii"))
        m.attach(part)
        mails[name] = crlf(m)

    os.makedirs(outdir, exist_ok=True)
    for name, data in mails.items():
        with open(os.path.join(outdir, name + ".eml"), "wb") as f:
            f.write(data)


def zipmail(outpath):
    import io
    import zipfile

    def zipped(files):
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
            for name, data in files:
                z.writestr(name, data)
        return buf.getvalue()

    m = MIMEMultipart("mixed")
    m["Subject"] = "zip"
    m.attach(MIMEText("two archives\r\n"))
    m.attach(attachment(zipped([("readme.txt", b"hello"), ("eicar.com", eicar())]), "docs.zip", "application", "zip"))
    m.attach(attachment(zipped([("clean.txt", b"nothing here")]), "clean.zip", "application", "zip"))
    with open(outpath, "wb") as f:
        f.write(crlf(m))


def dump(msg, depth, out):
    # The file name a mail program shows: Content-Disposition "filename", else
    # Content-Type "name", read as RFC 2231 says.
    name = msg.get_filename()
    if name:
        name = str(email.header.make_header(email.header.decode_header(name)))
    name = (name or "").encode("utf-8", "surrogateescape")
    ctype = msg.get_content_type()
    shown_as_file = "a" if name or msg.get_content_disposition() == "attachment" else ""
    if msg.is_multipart():
        out.append("%d|%s|%s||%s" % (depth, ctype, name.hex(), shown_as_file))
        for p in msg.get_payload():
            dump(p, depth + 1, out)
    else:
        payload = msg.get_payload(decode=True) or b""
        out.append("%d|%s|%s|%s|%s" % (depth, ctype, name.hex(), payload.hex(), shown_as_file))


def tree(path, outpath):
    with open(path, "rb") as f:
        msg = email.message_from_bytes(f.read())
    out = []
    dump(msg, 0, out)
    defects = []
    for part in msg.walk():
        defects += [type(d).__name__ for d in part.defects]
    out.append("defects %d" % len(defects))
    out += defects
    with open(outpath, "w") as f:
        f.write("\n".join(out) + "\n")


def texts(path, outpath):
    with open(path, "rb") as f:
        msg = email.message_from_bytes(f.read(), policy=email.policy.default)
    out = []
    for part in msg.walk():
        if part.is_multipart() or part.get_content_maintype() != "text" or part.get_filename():
            continue
        try:
            out.append(part.get_content().encode("utf-8").hex())
        except (LookupError, UnicodeError):
            out.append("undecodable")
    with open(outpath, "w") as f:
        f.write("\n".join(out) + "\n")


def main():
    cmd = sys.argv[1]
    if cmd == "b64decode":
        write_rows(sys.argv[3], [b64decode(r) for r in read_rows(sys.argv[2])])
    elif cmd == "uudecode":
        write_rows(sys.argv[3], [uudecode(r) for r in read_rows(sys.argv[2])])
    elif cmd == "qpdecode":
        write_rows(sys.argv[3], [quopri.decodestring(r) for r in read_rows(sys.argv[2])])
    elif cmd == "header":
        write_rows(sys.argv[3], [header_value(r) for r in read_rows(sys.argv[2])])
    elif cmd == "fixtures":
        fixtures(sys.argv[2])
    elif cmd == "mailfixtures":
        mailfixtures(sys.argv[2])
    elif cmd == "zipmail":
        zipmail(sys.argv[2])
    elif cmd == "texts":
        texts(sys.argv[2], sys.argv[3])
    elif cmd == "tree":
        for i in range(2, len(sys.argv) - 1, 2):
            tree(sys.argv[i], sys.argv[i + 1])
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
