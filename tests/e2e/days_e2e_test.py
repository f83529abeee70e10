#!/usr/bin/python3
"""A desktop user's days with the installed product, end to end, as root in a private
mount and network namespace with a throw-away machine hive (the install as
install_e2e_test.py makes it, whose helpers this test uses):

  - a login: a virtual display, the session's environment built from environment.d by
    systemd's generator, the XDG autostart entry of KvUi run as a session manager runs
    it, and the tray host (trayer) started 2 s later, as a panel often is: the icon
    goes into the tray, no window stands in for it, the proxy serves;
  - a parent's rules: root opens the parental-control settings with `KvUi /PARENTAL`
    on the user's display and blocks a domain (typed on the keyboard through xdotool);
    the desktop user's own Firefox (headless, driven over Marionette) and Chromium
    (headless) then get the block page for its hosts over IPv4 and over IPv6, and the
    page of an allowed host over both; root's plain start of KvUi and a desktop user's
    /PARENTAL are refused, and nothing of the product runs as root;
  - mail notices: fetchmail, run with the session's environment (the installed
    preload), fetches from dovecot, under another name of its address than the one the
    address's reverse lookup gives, a mail with the EICAR file named "éicar.com", one
    with the file uuencoded into its plain text, and one whose attachment's name is
    markup; and a mail from a dovecot that offers STLS, twice: the user's tray shows
    that each virus was removed (by name, from the server as fetchmail named it) and
    that the session went over TLS once; no form of the file reaches the mailbox; the
    warning in the delivered mail reads right in its declared charset.

    days_e2e_test.py BUILD SOURCE

Exit status 0 passed, 1 failed (the reason on stderr), 77 skipped (a missing peer).
"""
import email
import email.policy
import os
import pwd
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from install_e2e_test import (PRODUCT, Env, Failed, check, connectable, kill_processes_of, make_user,  # noqa: E402
                              make_user_files, run_dovecot, skip, wait_until)

PROXY_PORT, PASS_PORT = 6198, 26199
EICAR = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + b"EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
PASSWORD = "kids1234"
BLOCKED_DOMAIN = "blocked.test"
# Host names of the namespace: the sites on an IPv4 and an IPv6 address of the same
# interface, the mail servers on IPv4.
HOSTS = """127.0.0.1 localhost
::1 localhost
10.77.0.1 mail1.test v4.blocked.test v4.open.test pop.mail1.test
10.77.0.2 mail2.test
fd00::5 v6.blocked.test v6.open.test
"""
TOOLS = ("/usr/bin/Xvfb", "/usr/bin/trayer", "/usr/bin/xdotool", "/usr/bin/xwininfo", "/usr/bin/firefox-esr",
         "/usr/bin/chromium", "/usr/sbin/dovecot", "/usr/bin/fetchmail", "/usr/bin/openssl", "/usr/bin/curl",
         "/usr/bin/setpriv", "/usr/bin/unshare", "/usr/sbin/ip",
         "/usr/lib/systemd/user-environment-generators/30-systemd-environment-d-generator")


def artefacts(build):
    d = os.path.join(build, "artifacts", "days")
    os.makedirs(d, exist_ok=True)
    return d


# ---------------------------------------------------------------------------------
# The machine: addresses, names, the origin and the mail servers.

ORIGIN = r"""
import http.server, socket, sys
log = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(log, "a") as f:
            f.write("%s %s\n" % (self.headers.get("Host", ""), self.path))
        body = b"<html><head><title>Origin</title></head><body>origin page</body></html>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
class S(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6
    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()
S(("::", 80), H).serve_forever()
"""


def set_up_network(scratch):
    """Loopback, and a veth pair whose one end holds the sites' and the mail servers'
    addresses; the names are the namespace's own hosts file."""
    def ip(*args):
        subprocess.run(["ip"] + list(args), check=True)
    ip("link", "set", "lo", "up")
    ip("link", "add", "kvdays0", "type", "veth", "peer", "name", "kvdays1")
    ip("link", "set", "kvdays0", "up")
    ip("link", "set", "kvdays1", "up")
    ip("addr", "add", "10.77.0.1/24", "dev", "kvdays0")
    ip("addr", "add", "10.77.0.2/24", "dev", "kvdays0")
    ip("-6", "addr", "add", "fd00::5/64", "dev", "kvdays0", "nodad")
    hosts = os.path.join(scratch, "hosts")
    with open(hosts, "w") as f:
        f.write(HOSTS)
    os.chmod(hosts, 0o644)
    subprocess.run(["mount", "--bind", hosts, "/etc/hosts"], check=True)


def start_origin(scratch):
    log = os.path.join(scratch, "origin.log")
    p = subprocess.Popen(["/usr/bin/python3", "-c", ORIGIN, log], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    check(wait_until(lambda: connectable("10.77.0.1", 80) and connectable("fd00::5", 80), 15),
          "the origin serves on 10.77.0.1:80 and [fd00::5]:80")
    return p, log


def origin_seen(log):
    try:
        with open(log) as f:
            return f.read()
    except OSError:
        return ""


# The EICAR file in uuencode, as it stands in a mail's text.
UU_EICAR = ("begin 644 inline.com\n"
            "M6#5/(5`E0$%06S1<4%I8-30H4%XI-T-#*3=])$5)0T%2+5-404Y$05)$+4%.\n"
            "75$E625)54RU415-4+49)3$4A)$@K2\"H`\n`\nend\n")
MARKUP_NAME = "<a href='http://evil.example/'><font color=red>CLICK HERE</font></a>.com"


def virus_mailbox():
    """Three mails: a plain text part and the EICAR file named "éicar.com" (RFC 2231); a
    plain mail without MIME with the file uuencoded into its text; the file attached
    under a name that is markup."""
    b64 = "WDVPIVAlQEFQWzRcUFpYNTQoUF4pN0NDKTd9JEVJQ0FSLVNUQU5EQVJELUFOVElWSVJVUy1URVNU\nLUZJTEUhJEgrSCo=\n"

    def attached(subject, disposition):
        return ("From sender@example.org Thu Jan  1 00:00:00 2004\n"
                "From: sender@example.org\nTo: test@example.org\nSubject: " + subject + "\nMIME-Version: 1.0\n"
                "Content-Type: multipart/mixed; boundary=\"B\"\n\n"
                "--B\nContent-Type: text/plain; charset=us-ascii\nContent-Transfer-Encoding: 7bit\n\nSee attached.\n"
                "--B\nContent-Type: application/octet-stream\n"
                "Content-Disposition: attachment; " + disposition + "\n"
                "Content-Transfer-Encoding: base64\n\n" + b64 + "--B--\n\n")
    inline = ("From sender@example.org Thu Jan  1 00:00:00 2004\n"
              "From: sender@example.org\nTo: test@example.org\nSubject: inline\n\nThe file:\n" + UU_EICAR + "bye\n\n")
    return (attached("a file for you", "filename*=utf-8''%C3%A9icar.com") + inline +
            attached("a name", 'filename="' + MARKUP_NAME + '"')).encode()


def clean_mailbox():
    return (b"From sender@example.org Thu Jan  1 00:00:00 2004\n"
            b"From: sender@example.org\nTo: test@example.org\nSubject: hello\n\nA clean mail.\n\n")


def make_certificate(scratch):
    key, cert = os.path.join(scratch, "mail2-key.pem"), os.path.join(scratch, "mail2-cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=mail2.test", "-addext", "subjectAltName=DNS:mail2.test"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.chmod(cert, 0o644)
    return cert, key


# ---------------------------------------------------------------------------------
# The desktop session.

class Session:
    """A login of the desktop user on a display of its own: the session's environment as
    systemd builds it from environment.d, the autostart entries run as a session manager
    runs them, and a tray host."""

    def __init__(self, e, build):
        self.e, self.build = e, build
        self.processes = []
        fd_file = os.path.join(e.scratch, "display")
        with open(fd_file, "w") as out:
            self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-noreset", "-screen", "0", "1024x768x24",
                                          "-nolisten", "tcp"], stdout=out, stderr=subprocess.DEVNULL)
        number = wait_until(lambda: open(fd_file).read().strip(), 15)
        check(bool(number), "the virtual display is up")
        self.display = ":" + number
        runtime = "/run/user/%d" % e.uid
        os.makedirs(runtime, exist_ok=True)
        os.chown(runtime, e.uid, e.gid)
        os.chmod(runtime, 0o700)
        answers = os.path.join(e.scratch, "session-answers.txt")
        with open(answers, "w") as f:
            f.write("")  # a box the test does not expect ends the program, never a hang
        os.chmod(answers, 0o644)
        base = {"HOME": e.home, "USER": e.user.pw_name, "LOGNAME": e.user.pw_name, "SHELL": "/bin/sh",
                "PATH": "/usr/local/bin:/usr/bin:/bin", "LANG": "C.UTF-8", "XDG_RUNTIME_DIR": runtime,
                "DISPLAY": self.display, "XDG_SESSION_TYPE": "x11", "XDG_CONFIG_DIRS": "/etc/xdg",
                "XDG_DATA_DIRS": "/usr/local/share:/usr/share", "TMPDIR": e.tmp, "KV_LOG": "on",
                "KV_CONFIG_URL": "http://127.0.0.1:1/cfg.html", "KV_PROMPT_ANSWERS": answers}
        rc, out, err = e.run([TOOLS[-1]], base, user=True)
        check(rc == 0, "systemd's environment.d generator runs for the user (%d %s)" % (rc, err))
        self.env = dict(base)
        for line in out.splitlines():
            if "=" in line:
                k, v = line.split("=", 1)
                self.env[k] = v
        check("LD_PRELOAD" in self.env and "libkvws2.so" in self.env["LD_PRELOAD"],
              "the session's environment preloads the product: %s" % self.env.get("LD_PRELOAD"))
        check(":%d" % PROXY_PORT in self.env.get("http_proxy", ""),
              "the session's environment names the proxy: %s" % self.env.get("http_proxy"))

    def spawn(self, argv, user=True, env=None, log=None):
        out = open(log, "ab") if log else subprocess.DEVNULL
        argv = self.e.as_user(argv) if user else argv
        p = subprocess.Popen(argv, env=env or self.env, cwd=self.e.home, stdout=out, stderr=out,
                             start_new_session=True)
        self.processes.append(p)
        return p

    def run_autostart(self):
        """What the session manager starts from ~/.config/autostart."""
        folder = os.path.join(self.e.home, ".config", "autostart")
        started = []
        for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
            with open(os.path.join(folder, name)) as f:
                entry = f.read()
            m = re.search(r"^Exec=(.*)$", entry, re.M)
            if not m or re.search(r"^Hidden=true$", entry, re.M):
                continue
            argv = [a for a in shlex.split(m.group(1)) if not a.startswith("%")]
            self.spawn(argv, log=os.path.join(self.e.scratch, "autostart.log"))
            started.append(argv[0])
        return started

    def start_tray_host(self):
        self.spawn(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
                    "--transparent", "false", "--tint", "0xcccccc"], log=os.path.join(self.e.scratch, "trayer.log"))

    def x(self, *args):
        p = subprocess.run(list(args), env={"DISPLAY": self.display, "PATH": "/usr/bin:/bin"},
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60)
        return p.stdout.decode("utf-8", "replace")

    def tray_icon(self):
        """The icon of KvUi embedded in the tray: a small window of that program."""
        tree = self.x("xwininfo", "-root", "-tree")
        for m in re.finditer(r'\("KvUi" "[^"]*"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)', tree):
            w, h = int(m.group(1)), int(m.group(2))
            if 1 < w <= 32 and 1 < h <= 32:
                return True
        return False

    def visible(self, title_regex):
        return self.x("xdotool", "search", "--onlyvisible", "--name", title_regex).strip()

    def shot(self, name):
        self.x("import", "-window", "root", os.path.join(artefacts(self.build), name))

    def stop(self):
        for p in self.processes:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except OSError:
                pass
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                pass
        self.xvfb.kill()
        self.xvfb.wait()


def ui_log(e):
    path = os.path.join(e.home, ".local", "share", PRODUCT, "logs", "KvUi.log")
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def log_out(e):
    """The end of the session that setup's install left running (offscreen): the tray
    gets SIGTERM, as at a logout, and stops its proxy."""
    for pid, _, name in e.processes():
        if name == "KvUi":
            os.kill(pid, signal.SIGTERM)
    check(wait_until(lambda: not e.processes(), 30), "the session's programs end at the logout %s" % e.processes())


def log_in(e, s):
    s.log_start = len(ui_log(e))
    started = s.run_autostart()
    check(any(os.path.basename(p) == "KvUi" for p in started), "the autostart entry starts the installed KvUi: %s"
          % started)
    check(wait_until(lambda: "waiting for one" in ui_log(e), 30), "KvUi finds no tray host yet and waits for one:\n"
          + ui_log(e)[-2000:])
    time.sleep(2)  # the panel comes up a little later
    s.start_tray_host()
    check(wait_until(s.tray_icon, 20), "the icon goes into the tray host that came later")
    check(wait_until(lambda: connectable("127.0.0.1", PROXY_PORT), 30), "the user's proxy listens")
    ui = e.running("KvUi")
    proxy = e.running("KvClient")
    check(ui and all(p[1] == e.uid for p in ui), "KvUi runs as the desktop user %s" % (ui,))
    check(proxy and all(p[1] == e.uid for p in proxy), "KvClient runs as the desktop user %s" % (proxy,))
    s.shot("login-tray.png")


# ---------------------------------------------------------------------------------
# A parent's rules.

def parent_sets_rules(e, s):
    kvui = os.path.join(e.target, "KvUi")
    root_env = {"HOME": "/root", "USER": "root", "PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8",
                "DISPLAY": s.display, "QT_QPA_PLATFORM": "xcb", "TMPDIR": e.tmp}
    # Root's plain start of the user interface is refused, and starts no proxy as root.
    rc, out, err = e.run([kvui], root_env, timeout=60)
    check(rc == 1 and "/PARENTAL" in err, "KvUi as root without a switch says what root may do (%d %s)" % (rc, err))
    check(not [p for p in e.processes() if p[1] == 0], "nothing of the product runs as root")
    # A desktop user may not set the machine's rules.
    rc, out, err = e.run([kvui, "/PARENTAL"], s.env, user=True, timeout=60)
    check(rc == 1 and "administrator" in err, "a desktop user's KvUi /PARENTAL is refused (%d %s)" % (rc, err))

    answers = os.path.join(e.scratch, "parent-answers.txt")
    with open(answers, "w") as f:
        f.write("141 ok\n")  # the reminder to write the password down
    env = dict(root_env, KV_PROMPT_ANSWERS=answers)
    window = s.spawn([kvui, "/PARENTAL"], user=False, env=env, log=os.path.join(e.scratch, "parental.log"))

    def step(title, *keys, text=None):
        wid = s.x("xdotool", "search", "--sync", "--onlyvisible", "--name", title).split()
        check(bool(wid), "the window %r is on screen" % title)
        s.x("xdotool", "windowfocus", "--sync", wid[0])
        time.sleep(0.3)
        if text is not None:
            s.x("xdotool", "type", "--delay", "20", text)
        for k in keys:
            s.x("xdotool", "key", k)
            time.sleep(0.2)

    # "Enable Parental Control": no password yet, so one is set first.
    step(" - Parental Control$", "alt+e")
    step("^Parental Control Settings$", text=PASSWORD)
    step("^Parental Control Settings$", "Tab")
    step("^Parental Control Settings$", "Return", text=PASSWORD)
    # "Edit Filter": the list of blocked sites, with the domain in it.
    time.sleep(0.5)
    step(" - Parental Control$", "alt+f")
    step("^Parental Control Settings$", "alt+b", "alt+a")
    step("^Add entry$", "Return", text=BLOCKED_DOMAIN)
    time.sleep(0.3)
    s.shot("parental-settings.png")
    step("^Parental Control Settings$", "alt+o")
    time.sleep(0.3)
    step(" - Parental Control$", "alt+o")
    try:
        rc = window.wait(30)
    except subprocess.TimeoutExpired:
        s.shot("parental-stuck.png")
        raise Failed("the parental-control window did not close: " + open(os.path.join(e.scratch, "parental.log")).read())
    check(rc == 0, "the administrator's window closes with OK (%d)" % rc)
    check(not [p for p in e.processes() if p[1] == 0], "nothing of the product runs as root after it")
    rc, out, _ = e.kvreg("list", "HKLM", "SOFTWARE\\%s\\PCS2\\Users\\AllUsers\\Sites\\1" % PRODUCT)
    check(BLOCKED_DOMAIN in out, "the machine-wide store lists the blocked domain: %s" % out)


MARIONETTE = r"""
import json, os, socket, sys, time
profile, urls = sys.argv[1], sys.argv[2:]
portfile = os.path.join(profile, 'MarionetteActivePort')
deadline = time.time() + 120
while not os.path.exists(portfile) and time.time() < deadline: time.sleep(0.2)
s = socket.create_connection(('127.0.0.1', int(open(portfile).read())), timeout=60)
buf = b''
def read():
    global buf
    while b':' not in buf: buf += s.recv(65536) or sys.exit('closed')
    n, rest = buf.split(b':', 1)
    while len(rest) < int(n): rest += s.recv(65536) or sys.exit('closed')
    buf = rest[int(n):]
    return json.loads(rest[:int(n)])
ids = iter(range(1, 1000))
def call(name, params):
    i = next(ids); data = json.dumps([0, i, name, params]).encode()
    s.sendall(str(len(data)).encode() + b':' + data)
    while True:
        r = read()
        if r[0] == 1 and r[1] == i: return r[2], r[3]
read()
call('WebDriver:NewSession', {'capabilities': {'alwaysMatch': {'timeouts': {'pageLoad': 30000}}}})
for url in urls:
    call('WebDriver:Navigate', {'url': url})
    title = call('WebDriver:GetTitle', {})[1]['value']
    page = call('WebDriver:GetPageSource', {})[1]['value']
    print('%s title=%s origin=%d' % (url, title, 'origin page' in page), flush=True)
call('Marionette:Quit', {})
"""

# Firefox's own connections (updates, telemetry, first-run pages, portal checks) stay
# off; Marionette listens on a free port. The proxy is the one the product set.
FIREFOX_PREFS = ["\"marionette.port\", 0", "\"network.trr.mode\", 5", "\"dom.security.https_first\", false",
                 "\"network.captive-portal-service.enabled\", false", "\"network.connectivity-service.enabled\", false",
                 "\"network.http.speculative-parallel-limit\", 0", "\"network.predictor.enabled\", false",
                 "\"network.prefetch-next\", false", "\"network.dns.disablePrefetch\", true",
                 "\"app.update.auto\", false", "\"app.normandy.enabled\", false", "\"extensions.update.enabled\", false",
                 "\"browser.shell.checkDefaultBrowser\", false", "\"browser.aboutwelcome.enabled\", false",
                 "\"browser.startup.homepage_override.mstone\", \"ignore\"", "\"browser.startup.page\", 0",
                 "\"browser.safebrowsing.malware.enabled\", false", "\"browser.safebrowsing.phishing.enabled\", false",
                 "\"datareporting.policy.dataSubmissionEnabled\", false", "\"toolkit.telemetry.enabled\", false",
                 "\"services.settings.server\", \"http://127.0.0.1:9/\""]

SITES = [("http://v4.blocked.test/ff-blocked4", False), ("http://v6.blocked.test/ff-blocked6", False),
         ("http://v4.open.test/ff-open4", True), ("http://v6.open.test/ff-open6", True)]


def browsers_follow_the_rules(e, s, origin_log):
    # The proxy takes the rules up by itself: wait until it blocks.
    last = []

    def blocked():
        rc, out, err = e.run(["curl", "-s", "-S", "-o", "/dev/null", "-w", "%{http_code}", "-m", "10", "-x",
                              "http://127.0.0.1:%d" % PROXY_PORT, "http://v4.blocked.test/curl"], s.env, user=True)
        last[:] = [rc, out, err]
        return out == "403"
    ok = wait_until(blocked, 30, 1)
    check(ok, "the user's proxy blocks the parent's domain without a new login" +
          ("" if ok else " (%s)\n%s" % (last, e.proxy_log())))

    profile = os.path.join(e.home, ".mozilla", "firefox", "abcd.default-esr")
    with open(os.path.join(profile, "prefs.js")) as f:
        check("127.0.0.1" in f.read(), "the user's Firefox profile is set to the proxy")
    with open(os.path.join(profile, "user.js"), "w") as f:
        f.write("".join("user_pref(%s);\n" % p for p in FIREFOX_PREFS))
    os.chown(os.path.join(profile, "user.js"), e.uid, e.gid)
    env = dict(s.env, MOZ_CRASHREPORTER_DISABLE="1")
    firefox = s.spawn(["firefox-esr", "--headless", "--marionette", "--no-remote", "--profile", profile], env=env,
                      log=os.path.join(e.scratch, "firefox.log"))
    rc, out, err = e.run(["/usr/bin/python3", "-c", MARIONETTE, profile] + [u for u, _ in SITES],
                         {"PATH": "/usr/bin:/bin"}, timeout=240)
    try:
        os.killpg(firefox.pid, signal.SIGKILL)
    except OSError:
        pass
    for url, allowed in SITES:
        line = [l for l in out.splitlines() if l.startswith(url + " ")]
        want = " origin=1" if allowed else " title=Blocked by parental control origin=0"
        ok = bool(line) and line[0].endswith(want)
        check(ok, "Firefox: %s %s%s" % (url, "shows the site's page" if allowed else "shows the block page",
                                         "" if ok else " (%s %s)" % (out, err[-500:])))

    for n, (url, allowed) in enumerate(SITES):
        url = url.replace("/ff-", "/cr-")
        # A profile folder per run: one that a Chromium still ending holds would take the
        # address over to it, and the new one would wait.
        rc, dom, err = e.run(["timeout", "-k", "5", "60", "chromium", "--headless", "--no-sandbox", "--disable-gpu",
                              "--no-first-run", "--disable-background-networking", "--disable-quic",
                              "--user-data-dir=" + os.path.join(e.home, "chromium-%d" % n), "--dump-dom", url],
                             s.env, user=True, timeout=90)
        if allowed:
            ok = "origin page" in dom
        else:
            ok = "Blocked by parental control" in dom and "origin page" not in dom
        check(ok, "Chromium: %s %s%s" % (url, "shows the site's page" if allowed else "shows the block page",
                                          "" if ok else " (%d %s %s)\n%s\n%s" % (rc, dom[-300:], err[-300:],
                                                                                origin_seen(origin_log),
                                                                                e.proxy_log())))
    seen = origin_seen(origin_log)
    check("/ff-blocked" not in seen and "/cr-blocked" not in seen,
          "no browser's request for a blocked host reached the origin: %s" % seen)
    for host in ("v4.open.test", "v6.open.test"):
        check(host + " /ff-" in seen and host + " /cr-" in seen, "both browsers reached %s: %s" % (host, seen))


# ---------------------------------------------------------------------------------
# Mail.

def fetch(e, s, server, out_name, cert=None):
    rc_file = os.path.join(e.home, ".fetchmailrc-" + server)
    out_file = os.path.join(e.home, out_name)
    with open(rc_file, "w") as f:
        f.write('poll %s protocol pop3 port 110\n  user "test" with password "secret" is "%s" here\n'
                '  keep fetchall\n  mda "/bin/sh -c \'cat >> %s\'"\n' % (server, e.user.pw_name, out_file))
        # fetchmail asks for TLS unless told the server has none.
        f.write('  sslcertck sslcertfile "%s"\n' % cert if cert else "  sslproto ''\n")
    os.chown(rc_file, e.uid, e.gid)
    os.chmod(rc_file, 0o600)
    rc, out, err = e.run(["fetchmail", "--nosyslog", "-f", rc_file, "--pidfile", os.path.join(e.home, ".fm.pid")],
                         s.env, user=True, timeout=120)
    check(rc == 0, "fetchmail fetches from %s through the preload (%d %s %s)" % (server, rc, out[-500:], err[-500:]))
    with open(out_file, "rb") as f:
        return f.read()


def queue_taken(e, s):
    """The user's tray took every notice the mail check queued."""
    rc, out, _ = e.run([os.path.join(e.bin, "kvreg"), "get", "HKCU", "SOFTWARE\\%s\\MailNotices" % PRODUCT],
                       s.env, user=True)
    return "REG_SZ" not in out


def mail_notices_reach_the_tray(e, s):
    # Named as the reverse lookup of its address does not name it (mail1.test).
    got = fetch(e, s, "pop.mail1.test", "mail1.mbox")
    check(EICAR not in got, "the fetched mails arrive without the EICAR file")
    check(UU_EICAR.split("\n")[1].encode() not in got, "nor with it in uuencode")
    first = got.split(b"\nFrom ")[0]
    msg = email.message_from_bytes(first.split(b"\n", 1)[1] if first.startswith(b"From ") else first,
                                   policy=email.policy.default)
    texts = [p.get_content() for p in msg.walk() if p.get_content_maintype() == "text" and not p.get_filename()]
    check(any("\u00e9icar.com" in t for t in texts),
          "the warning names \u00e9icar.com, read in its declared charset: %r" % texts)
    virus = "notice shown: A virus was removed from a mail for test from pop.mail1.test: "
    check(wait_until(lambda: ui_log(e).count(virus) == 3, 20) and "\u00e9icar.com" in ui_log(e) and
          "inline.com" in ui_log(e) and MARKUP_NAME in ui_log(e),
          "the user's tray shows that each virus was removed, by name, from the server as fetchmail "
          "named it:\n" + ui_log(e)[-1500:])
    s.shot("mail-virus-notice.png")

    cert = os.path.join(e.scratch, "mail2-cert.pem")
    tls = "notice shown: Mail from mail2.test is not checked for viruses: the session went over TLS (STLS)"
    fetch(e, s, "mail2.test", "mail2.mbox", cert)
    check(wait_until(lambda: tls in ui_log(e), 20), "the user's tray says the session went over TLS:\n"
          + ui_log(e)[-1500:])
    s.shot("mail-tls-notice.png")
    fetch(e, s, "mail2.test", "mail2.mbox", cert)
    check(wait_until(lambda: queue_taken(e, s), 20), "the tray took the second session's notices")
    check(ui_log(e).count(tls) == 1, "the tray says it once per server while it runs:\n" + ui_log(e)[-1500:])


# ---------------------------------------------------------------------------------

def scenario(build, source, scratch, user_name):
    for place in ("/var/lib", "/run", "/etc/tmpfiles.d", "/root"):
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", place], check=True)
    set_up_network(scratch)
    e = Env(build, source, scratch, pwd.getpwnam(user_name), machine=True)
    e.proxy_port, e.pass_port = PROXY_PORT, PASS_PORT  # the namespace's own ports: the defaults
    os.makedirs(e.tmp)
    os.chmod(e.tmp, 0o1777)
    make_user_files(e)
    os.makedirs(e.programs)
    rc, out, err = e.run([os.path.join(source, "scripts", "install-machine"), "--group", str(e.gid), "--bin", e.bin],
                         e.admin())
    check(rc == 0, "scripts/install-machine makes the machine hive: %s" % err)
    check(e.kvreg("set", "HKLM", "Software\\Microsoft\\Windows\\CurrentVersion", "ProgramFilesDir", "sz",
                  e.programs)[0] == 0, "the folder for programs is set")
    origin, origin_log = start_origin(scratch)
    cert = make_certificate(scratch)
    servers = [run_dovecot(scratch, "dovecot1", "10.77.0.1", virus_mailbox()),
               run_dovecot(scratch, "dovecot2", "10.77.0.2", clean_mailbox(), cert)]
    s = None
    try:
        # Setup for the desktop user with the desktop effects (browsers, autostart, preload).
        rc, out, err = e.setup("", extra={"KV_DESKTOP_TARGETS": "7"})
        check(rc == 0, "KvrSetup installs for the desktop user (exit %d): %s" % (rc, err[-2000:]))
        log_out(e)
        s = Session(e, build)
        log_in(e, s)
        parent_sets_rules(e, s)
        browsers_follow_the_rules(e, s, origin_log)
        mail_notices_reach_the_tray(e, s)
        # Past the wait for a tray host, and ever since: no window stood in for the icon.
        check(s.visible("^Welcome to ") == "", "no window stands in for the tray icon")
        session_log = ui_log(e)[s.log_start:]
        check("in place of the tray icon" not in session_log, "the main window never stood in:\n" + session_log[-1500:])
        check(not [p for p in e.processes() if p[1] == 0], "nothing of the product ran as root")
    finally:
        if s:
            s.stop()
        e.stop_all()
        for p in [origin] + servers:
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    build, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    if os.geteuid() != 0:
        skip("the machine-wide install and its namespaces need root (CI runs as root)")
    for tool in TOOLS:
        if not os.access(tool, os.X_OK):
            skip("no " + tool)
    if subprocess.run(["unshare", "-m", "-n", "true"], stderr=subprocess.DEVNULL).returncode != 0:
        skip("no private mount and network namespaces here (unshare -m -n)")
    scratch = tempfile.mkdtemp(prefix="kv-days-e2e-")
    os.chmod(scratch, 0o755)
    user = make_user(os.path.join(scratch, "home"))
    try:
        p = subprocess.run(["unshare", "-m", "-n", "--propagation", "private", sys.executable, __file__, "--inside",
                            build, source, scratch, user], timeout=1200)
        return p.returncode
    finally:
        kill_processes_of(pwd.getpwnam(user).pw_uid)
        subprocess.run(["userdel", user], stderr=subprocess.DEVNULL)
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    try:
        if len(sys.argv) == 6 and sys.argv[1] == "--inside":
            scenario(*sys.argv[2:6])
            sys.exit(0)
        sys.exit(main())
    except Failed as f:
        print("FAILED:", f, file=sys.stderr, flush=True)
        sys.exit(1)
