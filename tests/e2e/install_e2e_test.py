#!/usr/bin/python3
"""The installed product end to end, as a user installs and uses it: the setup bundle,
KvrSetup with its desktop effects, the programs it leaves running, a program started
with the installed preload, a POP3 mail with the EICAR file, an upgrade run without a
display, failed upgrades (a file in the way, a file made immutable) after which the
user's proxy serves again, the Uninstall entry in a running session (a program the
session bus starts afterwards reaches the web directly), and a second install without
the desktop effects. No stand-in of the product's own programs, no injected paths.

    install_e2e_test.py machine BUILD SOURCE
        As root: in a private mount and network namespace with a throw-away machine hive
        (scripts/install-machine), KvrSetup runs as root for a desktop user that the
        test makes and removes, whose session has a D-Bus session bus (a systemd user
        manager cannot run in the namespace: its part of the uninstall is not shown).
    install_e2e_test.py private BUILD SOURCE
        A developer's private install (KV_ROOT, no machine hive), run as an unprivileged
        user (the user the test makes when it runs as root, else the caller).

Exit status 0 passed, 1 failed (the reason on stderr), 77 skipped (a missing peer).
"""
import os
import pwd
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import search_path_test

PRODUCT = "tolvenmarkgate_accel"
PRODUCT_KEY = "SOFTWARE\\" + PRODUCT
UNINSTALL_KEY = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\tolvenmarkgate Accelerator"
RUN_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Run"
SKIP = 77
# A sanitizer build's preload needs the sanitizer runtime in every program it enters:
# there the programs of others (curl, python3) are not started with it.
SANITIZED = os.environ.get("KV_E2E_SANITIZED") == "1"
EICAR = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
CLEAN_TEXT = "The clean text of the mail stays."
PREFS = 'user_pref("browser.startup.homepage", "about:blank");\n'
ENV_D = os.path.join(".config", "environment.d")
PROXY_ENTRY = os.path.join(ENV_D, "60-%s-proxy.conf" % PRODUCT)
PRELOAD_ENTRY = os.path.join(ENV_D, "61-%s-preload.conf" % PRODUCT)
AUTOSTART_ENTRY = os.path.join(".config", "autostart", "%s.desktop" % PRODUCT)


class Failed(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failed(what)
    print("ok:", what, flush=True)


def skip(why):
    print("skipped:", why, flush=True)
    sys.exit(SKIP)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


# How long a test waits for a program or a peer to start, answer or end before it fails:
# enough for a busy machine of two cores. A passing test never waits it out.
PEER_WAIT = 60


def wait_until(fn, seconds, step=0.2):
    end = time.time() + seconds
    while time.time() < end:
        value = fn()
        if value:
            return value
        time.sleep(step)
    return fn()


def connectable(host, port):
    try:
        socket.create_connection((host, port), timeout=1).close()
        return True
    except OSError:
        return False


class Env:
    """What one run needs: the build, the user, the folders and the settings."""

    def __init__(self, build, source, scratch, user, machine):
        self.build, self.source, self.scratch, self.machine = build, source, scratch, machine
        self.bin = os.path.join(build, "bin")
        self.bundle = os.path.join(build, "setup-bundle")
        self.user = user
        self.uid, self.gid, self.home = user.pw_uid, user.pw_gid, os.path.join(scratch, "home")
        self.programs = os.path.join(scratch, "programs")
        self.target = os.path.join(self.programs, PRODUCT)
        self.tmp = os.path.join(scratch, "tmp")
        self.answers = os.path.join(scratch, "answers.txt")
        self.kvroot = None if machine else os.path.join(scratch, "root")
        self.member = self.member_home = None  # another member of the product's group
        self.ip = "127.1.%d.%d" % (random.randint(1, 254), random.randint(1, 254))
        self.proxy_port, self.pass_port = free_port(), free_port()

    # --- environments ---

    def common(self):
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8", "TMPDIR": self.tmp,
               "QT_QPA_PLATFORM": "offscreen", "KV_PROMPT_ANSWERS": self.answers,
               "KV_PROXY_PORT": str(self.proxy_port), "KV_PASSTHROUGH_PORT": str(self.pass_port),
               "KV_CONFIG_URL": "http://127.0.0.1:1/cfg.html", "KV_LOG": "on",
               # GNOME's proxy settings stay in memory, not in a settings database.
               "GSETTINGS_BACKEND": "memory"}
        if self.kvroot:
            env["KV_ROOT"] = self.kvroot
        for name in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        return env

    def admin(self, extra=None):
        """root running a program for the desktop user, as sudo leaves it."""
        env = self.common()
        env.update({"HOME": "/root", "USER": "root", "SUDO_UID": str(self.uid), "SUDO_GID": str(self.gid),
                    "SUDO_USER": self.user.pw_name})
        env.update(extra or {})
        return env

    def desktop(self, extra=None):
        env = self.common()
        env.update({"HOME": self.home, "USER": self.user.pw_name, "LOGNAME": self.user.pw_name})
        env.update(extra or {})
        return env

    # --- running ---

    def as_user(self, argv):
        if os.geteuid() == self.uid:
            return argv
        return ["setpriv", "--reuid=%d" % self.uid, "--regid=%d" % self.gid, "--init-groups"] + argv

    def run(self, argv, env, timeout=120, user=False, cwd=None):
        """Exit status, standard output and error. The output goes through files: what
        the program leaves running (the tray, the proxy) keeps them open."""
        argv = self.as_user(argv) if user else argv
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            p = subprocess.run(argv, env=env, cwd=cwd or self.scratch, stdout=out, stderr=err, timeout=timeout)
            out.seek(0)
            err.seek(0)
            return p.returncode, out.read().decode("utf-8", "replace"), err.read().decode("utf-8", "replace")

    def answer(self, text):
        with open(self.answers, "w") as f:
            f.write(text)
        os.chmod(self.answers, 0o644)

    def kvreg(self, *args):
        env = self.common()
        env["HOME"] = self.home if not self.machine else "/root"
        return self.run([os.path.join(self.bin, "kvreg")] + list(args), env, user=not self.machine)

    def reg_value(self, key, name):
        rc, out, _ = self.kvreg("get", "HKLM", key, name)
        if rc != 0:
            return None
        return out.split("    ")[-1].strip()

    def setup(self, answers, bundle=None, extra=None, args=(), display=True):
        self.answer(answers)
        argv = [os.path.join(self.bin, "KvrSetup"), "-s", bundle or self.bundle] + list(args)
        env = self.admin(extra) if self.machine else self.desktop(extra)
        if not display:
            # From ssh or a script: no display of any kind.
            for name in ("QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"):
                env.pop(name, None)
        return self.run(argv, env, timeout=600, user=not self.machine)

    def processes(self):
        """(pid, uid, program) of every process of the installed programs."""
        out = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                exe = os.readlink("/proc/%s/exe" % pid)
                uid = os.stat("/proc/%s" % pid).st_uid
            except OSError:
                continue
            if exe.startswith(self.target + "/"):
                out.append((int(pid), uid, os.path.basename(exe)))
        return out

    def stop_all(self):
        for pid, _, _ in self.processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass

    def running(self, name):
        return [p for p in self.processes() if p[2] == name]

    def desktop_values(self):
        """What the product's environment.d entries give the user's session at login."""
        values = {}
        for entry in (PROXY_ENTRY, PRELOAD_ENTRY):
            try:
                with open(os.path.join(self.home, entry)) as f:
                    for line in f:
                        name, eq, value = line.strip().partition("=")
                        if eq:
                            values[name] = value
            except OSError:
                pass
        return values

    # --- what a user does ---

    def fetch_through_proxy(self, url):
        out = os.path.join(self.home, "via-proxy.bin")
        rc, status, err = self.run(["curl", "-s", "-S", "-m", "20", "-o", out, "-w", "%{http_code}", "-x",
                                    "http://127.0.0.1:%d" % self.proxy_port, url], self.desktop(), user=True)
        self.last_fetch = "curl exit %d, status %s %s" % (rc, status, err)
        if rc != 0:
            return None
        with open(out, "rb") as f:
            return f.read()

    def proxy_log(self):
        """The end of the desktop user's proxy log."""
        data = os.path.join(self.kvroot, "data") if self.kvroot else os.path.join(self.home, ".local", "share", PRODUCT)
        try:
            with open(os.path.join(data, "logs", "cplog.txt"), "rb") as f:
                return f.read()[-3000:].decode("latin-1")
        except OSError as err:
            return str(err)

    def preload(self):
        return {"LD_PRELOAD": os.path.join(self.target, "libkvws2.so")}


def snapshot(paths):
    out = {}
    for p in paths:
        with open(p, "rb") as f:
            out[p] = f.read()
    return out


def make_user_files(e):
    """The desktop user's home with two Firefox profiles (the old and the current place)."""
    profiles = []
    for base in (os.path.join(e.home, ".mozilla", "firefox"), os.path.join(e.home, ".config", "mozilla", "firefox")):
        profile = os.path.join(base, "abcd.default-esr")
        os.makedirs(profile)
        with open(os.path.join(base, "profiles.ini"), "w") as f:
            f.write("[Profile0]\nName=default-esr\nIsRelative=1\nPath=abcd.default-esr\nDefault=1\n")
        with open(os.path.join(profile, "prefs.js"), "w") as f:
            f.write(PREFS)
        profiles.append(os.path.join(profile, "prefs.js"))
    for root, dirs, files in os.walk(e.home):
        for name in dirs + files:
            os.chown(os.path.join(root, name), e.uid, e.gid)
    os.chown(e.home, e.uid, e.gid)
    return profiles


def start_origin(e):
    www = os.path.join(e.scratch, "www")
    os.makedirs(www)
    blob = bytes(random.getrandbits(8) for _ in range(200000))
    with open(os.path.join(www, "blob.bin"), "wb") as f:
        f.write(blob)
    p = subprocess.Popen(["/usr/bin/python3", "-m", "http.server", "11523", "--bind", e.ip, "--directory", www],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    check(wait_until(lambda: connectable(e.ip, 11523), PEER_WAIT), "the origin server listens on %s:11523" % e.ip)
    return p, blob


def infected_mailbox():
    from email import policy
    from email.message import EmailMessage
    m = EmailMessage(policy=policy.SMTP)
    m["From"] = "sender@example.org"
    m["To"] = "test@example.org"
    m["Subject"] = "a file for you"
    m.set_content(CLEAN_TEXT + "\n")
    m.add_attachment(EICAR.encode(), maintype="application", subtype="octet-stream", filename="eicar.com")
    return b"From sender@example.org Thu Jan  1 00:00:00 2004\n" + m.as_bytes().replace(b"\r\n", b"\n") + b"\n"


def run_dovecot(scratch, name, address, mailbox, cert=None):
    """Debian's dovecot on address:110 (a mail port of the product's rule), one user "test"
    with the given mailbox; with a certificate (its file and its key's) it offers STLS. As
    root it runs as dovecot's users, else as the running user."""
    d = os.path.join(scratch, name)
    os.makedirs(os.path.join(d, "mail", "test"))
    os.chmod(d, 0o755)
    with open(os.path.join(d, "mail", "test", "inbox"), "wb") as f:
        f.write(mailbox)
    with open(os.path.join(d, "passwd"), "w") as f:
        f.write("test:{PLAIN}secret\n")
    if os.geteuid() == 0:
        mail = pwd.getpwnam("dovecot")
        internal, login, uid, gid = "dovecot", "dovenull", mail.pw_uid, mail.pw_gid
    else:
        me = pwd.getpwuid(os.getuid())
        internal = login = me.pw_name
        uid, gid = os.getuid(), os.getgid()
    import grp
    group = grp.getgrgid(gid).gr_name
    for root, dirs, files in os.walk(os.path.join(d, "mail")):
        for n in dirs + files:
            os.chown(os.path.join(root, n), uid, gid)
    os.chown(os.path.join(d, "mail"), uid, gid)
    ssl = "no"
    if cert:
        ssl = "yes\nssl_cert = <%s\nssl_key = <%s\n" % cert
        if os.path.exists("/usr/share/dovecot/dh.pem"):
            ssl += "ssl_dh = </usr/share/dovecot/dh.pem\n"
    conf = os.path.join(d, "dovecot.conf")
    with open(conf, "w") as f:
        f.write("protocols = pop3\nlisten = %s\nbase_dir = %s/run\nstate_dir = %s/state\nlog_path = %s/dovecot.log\n"
                "ssl = %s\ndisable_plaintext_auth = no\nauth_mechanisms = plain\nfirst_valid_uid = 1\n"
                "default_internal_user = %s\ndefault_internal_group = %s\ndefault_login_user = %s\n"
                "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%%u %s/passwd\n}\n"
                "userdb {\n  driver = static\n  args = uid=%d gid=%d home=%s/mail/%%u\n}\n"
                "mail_location = mbox:~/mbox:INBOX=~/inbox\n"
                "service pop3-login {\n  chroot =\n  inet_listener pop3 {\n    address = %s\n    port = 110\n  }\n"
                "  inet_listener pop3s {\n    port = 0\n  }\n}\nservice anvil {\n  chroot =\n}\n"
                % (address, d, d, d, ssl, internal, group, login, d, uid, gid, d, address))
    p = subprocess.Popen(["/usr/sbin/dovecot", "-F", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    check(wait_until(lambda: connectable(address, 110), PEER_WAIT),
          "dovecot %s serves POP3 on %s:110" % (name, address))
    return p


def start_dovecot(e):
    """dovecot on the test's address with one infected mail for "test"."""
    return run_dovecot(e.scratch, "dovecot", e.ip, infected_mailbox())


# Fetches the first mail and prints every part, decoded.
POP3_CLIENT = r"""
import poplib, sys
from email import policy
from email.parser import BytesParser
p = poplib.POP3(sys.argv[1], 110, timeout=30)
p.user("test"); p.pass_("secret")
resp, lines, _ = p.retr(1)
p.quit()
m = BytesParser(policy=policy.default).parsebytes(b"\r\n".join(lines) + b"\r\n")
for part in m.walk():
    if not part.is_multipart():
        print("--- part", part.get_filename())
        print((part.get_payload(decode=True) or b"").decode("latin-1"))
"""

# Whether the preload's start library started the provider (built into the
# self-contained start, it has no file of its own among the mappings).
PROVIDER_PROBE = r"""
import ctypes, os, socket, sys
socket.create_connection((sys.argv[1], 11523), timeout=10).close()
cores = [l.split()[-1] for l in open("/proc/self/maps") if l.rstrip().endswith(("/libkvws2core.so", "/libkvws2solo.so"))]
started = ctypes.CDLL(cores[0], mode=os.RTLD_NOLOAD | os.RTLD_LAZY).Kvws2CoreProvider if cores else None
if started:
    started.restype = ctypes.c_char_p
print(bool(started) and started() == os.path.join(sys.argv[2], "libKvlsp.so").encode())
"""


# A non-blocking connect through the provider: under way (EINPROGRESS), then made; and
# whether the start library started the installed provider.
NONBLOCKING_PROBE = r"""
import ctypes, errno, os, select, socket, sys
peer = socket.socket()
peer.bind(("127.0.0.1", 0))
peer.listen(1)
c = socket.socket(socket.AF_INET, socket.SOCK_STREAM | socket.SOCK_NONBLOCK)
rc = c.connect_ex(peer.getsockname())
select.select([], [c], [], 20)
cores = [l.split()[-1] for l in open("/proc/self/maps") if l.rstrip().endswith(("/libkvws2core.so", "/libkvws2solo.so"))]
started = ctypes.CDLL(cores[0], mode=os.RTLD_NOLOAD | os.RTLD_LAZY).Kvws2CoreProvider if cores else None
if started:
    started.restype = ctypes.c_char_p
print(errno.errorcode.get(rc, rc), c.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR),
      bool(started) and started() == os.path.join(sys.argv[1], "libKvlsp.so").encode())
"""


def check_installed(e, rc, err):
    check(rc == 0, "KvrSetup installs (exit %d): %s" % (rc, err[-2000:]))
    files = sorted(os.listdir(e.target))
    for name in ("KvUi", "KvClient", "libkvws2.so", "libkvws2core.so", "libkvws2solo.so", "libKvlsp.so", "libkvplatform.so",
                 "libcss3rdem.so"):
        check(name in files, "the program folder holds %s" % name)
    check(os.path.isfile(os.path.join(e.target, "help", "index.html")), "the help pages are installed")
    found, seen = search_path_test.offenders(e.target)
    check(seen > 0 and not found, "the %d installed ELF files search only their own folder: %s" % (seen, found))
    missing = search_path_test.missing_libraries(e.target)
    check(not missing, "every library an installed file names is installed: %s" % missing)
    check(e.reg_value(PRODUCT_KEY, "InstallDirectory") == e.target, "InstallDirectory names the program folder")
    check((e.reg_value(RUN_KEY, "KvClient.exe") or "").startswith(os.path.join(e.target, "KvUi")),
          "the Run value starts the installed KvUi")
    check(e.reg_value(PRODUCT_KEY + "\\Av", "POP3") == "0x1", "the mail check is switched on")
    env = e.common()
    env["HOME"] = e.home if not e.machine else "/root"
    rc, out, _ = e.run([os.path.join(e.bin, "kvcatalog"), "list"], env, user=not e.machine)
    first = out.splitlines()[0] if out else ""
    check("KvLSP" in first and os.path.join(e.target, "libKvlsp.so") in first,
          "our chain of the installed provider leads the catalog: " + first)
    for line in out.splitlines():
        if "chain=1 " in line:
            check(os.path.join(e.target, "libkvws2.so") in line, "a base entry names the installed libkvws2.so")


def check_serving(e, origin_blob, what):
    """The user's own KvUi and KvClient serve, and a preloaded program goes through them."""
    ui = wait_until(lambda: e.running("KvUi"), PEER_WAIT)
    proxy = wait_until(lambda: e.running("KvClient"), PEER_WAIT)
    check(ui and all(p[1] == e.uid for p in ui), what + ": KvUi runs as the desktop user %s" % (ui,))
    check(proxy and all(p[1] == e.uid for p in proxy), what + ": KvClient runs as the desktop user %s" % (proxy,))
    check(not [p for p in e.processes() if p[1] == 0], what + ": nothing of the product runs as root")
    check(wait_until(lambda: connectable("127.0.0.1", e.proxy_port), PEER_WAIT), what + ": the proxy listens")
    url = "http://%s:11523/blob.bin" % e.ip
    got = wait_until(lambda: e.fetch_through_proxy(url), PEER_WAIT)
    check(got == origin_blob, what + ": the proxy serves the page whole" +
          ("" if got == origin_blob else " (%s)\n%s" % (e.last_fetch, e.proxy_log())))
    if SANITIZED:
        print("not run in a sanitizer build: programs of others started with the installed preload", flush=True)
        return
    # A copy of curl named "firefox", started with the installed preload.
    firefox = os.path.join(e.scratch, "bin", "firefox")
    out_file = os.path.join(e.home, "via-firefox.bin")
    rc, out, err = e.run([firefox, "-s", "-m", "30", "-o", out_file, "-w", "%{remote_ip}", url],
                         e.desktop(e.preload()), user=True)
    check(rc == 0 and out == "127.0.0.1", what + ": firefox's request goes to the proxy (%d %r %s)" % (rc, out, err))
    with open(out_file, "rb") as f:
        check(f.read() == origin_blob, what + ": firefox gets the page whole through the proxy")
    rc, out, err = e.run(["/usr/bin/python3", "-c", PROVIDER_PROBE, e.ip, e.target], e.desktop(e.preload()), user=True)
    check(out.strip() == "True", what + ": a preloaded program runs the installed provider (%r %s)" % (out, err))
    # The installed catalog names the installed copies; the build tree's preload is another
    # copy of the same build.
    build_tree = {"LD_PRELOAD": os.path.join(e.build, "lib", "libkvws2.so")}
    for which, preload in (("installed", e.preload()), ("build tree's", build_tree)):
        rc, out, err = e.run(["/usr/bin/python3", "-c", NONBLOCKING_PROBE, e.target], e.desktop(preload), user=True)
        check(out.split() == ["EINPROGRESS", "0", "True"],
              what + ": with the %s preload a non-blocking connect through the installed provider is under way, "
              "then made (%r %s)" % (which, out, err))


def check_nothing_of_root(e, what):
    """Root never makes a file in the desktop user's home or runtime folder."""
    found = []
    runtime = os.path.join(e.tmp, "%s-%d" % (PRODUCT, e.uid))
    for top in (e.home, runtime, "/run/user/%d" % e.uid if e.machine else runtime):
        for root, dirs, files in os.walk(top):
            for name in dirs + files:
                path = os.path.join(root, name)
                if os.lstat(path).st_uid != e.uid:
                    found.append(path)
    check(not found, what + ": nothing in the user's home or runtime folder belongs to another user %s" % found)


def check_mail(e):
    rc, plain, err = e.run(["/usr/bin/python3", "-c", POP3_CLIENT, e.ip], e.desktop(), user=True)
    check(rc == 0 and EICAR in plain, "without the preload the mail holds the EICAR file (%d %s)" % (rc, err))
    rc, scanned, err = e.run(["/usr/bin/python3", "-c", POP3_CLIENT, e.ip], e.desktop(e.preload()), user=True)
    check(rc == 0, "the mail is fetched through the preload (%d %s)" % (rc, err))
    check(EICAR not in scanned, "the fetched mail arrives without the EICAR file")
    check(CLEAN_TEXT in scanned, "the fetched mail keeps its clean text")


# The victim's own host look-up through the installed client library, as the proxy makes
# it: the addresses its user interface answered, as dotted quads.
LOOKUP = r"""
import ctypes, socket, struct, sys
lib = ctypes.CDLL(sys.argv[1])
f = lib.GetTrueHostByName
f.restype = ctypes.POINTER(ctypes.POINTER(ctypes.c_uint32))
f.argtypes = [ctypes.c_char_p]
t = f(sys.argv[2].encode())
out = []
i = 0
while t and t[i] and t[i][0]:
    out.append(socket.inet_ntoa(struct.pack("=I", t[i][0])))
    i += 1
print(" ".join(out))
"""

# Values of the product key that a user's programs act on, as another member of the
# product's group would plant them for everyone.
PLANTED = [("\\Av", "Engine", "sz", "clamav", "clamav"), ("", "Status", "sz", "Not installed", "Not installed"),
           ("", "Host", "sz", "planted.example", "planted.example"),
           ("", "HostNames", "sz", "101058054;101058054;", "101058054"),
           ("", "Msg", "sz", "planted question", "planted question"), ("", "Refresh", "dword", "77", "0x4d"),
           ("", "RefreshUrl", "sz", "http://planted.example/", "planted.example"),
           ("", "URemain", "binary", "ffffffff7f000000", "ffffffff7f000000"),
           ("", "DShow", "binary", "ffffffff7f000000", "ffffffff7f000000"),
           ("", "InstallStatus", "dword", "77", "0x4d"), ("\\OldValues\\TCP", "TcpWindowSize", "dword", "77", "0x4d"),
           ("\\Spyware\\KillList", "/home/member/bin/planted", "dword", "1700000000", "planted")]

# A member of the product's group holds the group-writable product hive: SQLite's
# exclusive lock on it, and a write lock (fcntl and flock) on every file beside it.
HOLDER = r"""
import fcntl, os, sqlite3, sys, time
folder, ready, release = sys.argv[1:4]
held = []
# The writers' lock is made first when nobody wrote there yet.
os.close(os.open(os.path.join(folder, "registry.db.lock"), os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o660))
try:
    c = sqlite3.connect(os.path.join(folder, "registry.db"), isolation_level=None, timeout=1)
    c.execute("PRAGMA locking_mode=EXCLUSIVE")
    c.execute("BEGIN EXCLUSIVE")
    held.append("sqlite")
except sqlite3.Error as err:
    held.append("sqlite refused: %s" % err)
for name in sorted(os.listdir(folder)):
    try:
        fd = os.open(os.path.join(folder, name), os.O_RDWR | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        continue
    for lock in (fcntl.lockf, fcntl.flock):
        try:
            lock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            held.append("%s %s" % (lock.__name__, name))
        except OSError:
            pass
with open(ready, "w") as f:
    f.write(", ".join(held))
while not os.path.exists(release):
    time.sleep(0.1)
"""


class MemberHoldsProductHive:
    """While it lives, the other member holds the product hive (HOLDER)."""

    def __init__(self, e):
        self.e = e
        self.ready = os.path.join(e.member_home, "held")
        self.release = os.path.join(e.member_home, "release")

    def __enter__(self):
        e = self.e
        folder = "/var/lib/%s/product" % PRODUCT
        member = ["setpriv", "--reuid=%d" % e.member.pw_uid, "--regid=%d" % e.gid, "--init-groups"]
        self.p = subprocess.Popen(member + ["/usr/bin/python3", "-c", HOLDER, folder, self.ready, self.release],
                                  env={"PATH": "/usr/bin:/bin", "HOME": e.member_home})
        check(wait_until(lambda: os.path.exists(self.ready), 30), "a member holds the product hive")
        with open(self.ready) as f:
            held = f.read()
        check("sqlite, " in held and "flock registry.db.lock" in held, "what the member holds: " + held)
        return self

    def __exit__(self, *exc):
        with open(self.release, "w"):
            pass
        try:
            self.p.wait(30)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
        return False


def check_member_cannot_steer(e):
    """Another member of the product's group writes every value that the desktop user's
    programs read and act on: the engine choice and the installation status are refused;
    the rest lands in the member's own hive, and the desktop user's programs never see it."""
    env = e.common()
    env.update({"HOME": e.member_home, "USER": e.member.pw_name, "LOGNAME": e.member.pw_name})
    member = ["setpriv", "--reuid=%d" % e.member.pw_uid, "--regid=%d" % e.gid, "--init-groups"]
    for sub, name, kind, data, _ in PLANTED:
        rc, out, err = e.run(member + [os.path.join(e.bin, "kvreg"), "set", "HKLM", PRODUCT_KEY + sub, name, kind, data],
                             env)
        if name in ("Engine", "Status"):
            check(rc != 0 and "ermission denied" in err, "a member may not set %s (%d %s)" % (name, rc, err.strip()))
    victim = e.desktop()
    for sub, name, _, _, shown in PLANTED:
        rc, out, _ = e.run([os.path.join(e.bin, "kvreg"), "get", "HKLM", PRODUCT_KEY + sub, name], victim, user=True)
        check(shown not in out, "the member's %s does not reach the desktop user: %s" % (name, out.strip()))
    rc, out, _ = e.run([os.path.join(e.bin, "kvreg"), "get", "HKLM", PRODUCT_KEY, "Status"], victim, user=True)
    check(rc == 0 and "Ok" in out, "the installation status stays root's: %s" % out.strip())
    if SANITIZED:
        print("not run in a sanitizer build: the client library in another program", flush=True)
        return
    rc, out, err = e.run(["/usr/bin/python3", "-c", LOOKUP, os.path.join(e.target, "libkvrclnt.so"), "localhost"],
                         victim, user=True)
    check(rc == 0 and out.split() == ["127.0.0.1"],
          "the desktop user's look-up is answered by that user's own KvUi: %r %s" % (out, err.strip()))


def failed_upgrade(e, origin_blob):
    """A new bundle whose copy fails (a folder stands where a new file and its side file go)."""
    before = {n: open(os.path.join(e.target, n), "rb").read()
              for n in os.listdir(e.target) if os.path.isfile(os.path.join(e.target, n))}
    bundle = os.path.join(e.scratch, "bundle2")
    shutil.copytree(e.bundle, bundle)
    with open(os.path.join(bundle, "extra.bin"), "w") as f:
        f.write("extra\n")
    with open(os.path.join(bundle, "kelvarion.ini"), "a") as f:
        f.write("extra.bin=\n")
    for d in ("extra.bin", "extra.tmp"):
        os.makedirs(os.path.join(e.target, d, "x"))
    rc, out, err = e.setup("115 yes\nsetup-failed ok\n", bundle)
    check(rc != 0, "the upgrade that cannot copy fails (exit %d)" % rc)
    for d in ("extra.bin", "extra.tmp"):
        shutil.rmtree(os.path.join(e.target, d), ignore_errors=True)
    after = {n: open(os.path.join(e.target, n), "rb").read()
             for n in os.listdir(e.target) if os.path.isfile(os.path.join(e.target, n))}
    check(after == before, "the old program files are back, byte for byte: %s" % sorted(set(before) ^ set(after)))
    check(not os.path.exists(e.target + "Old"), "no backup folder is left")
    check(e.reg_value(PRODUCT_KEY, "InstallDirectory") == e.target, "the old installation is registered again")
    check_serving(e, origin_blob, "after the failed upgrade")


def uninstall(e, profiles, prefs_before):
    command = e.reg_value(UNINSTALL_KEY, "UninstallString")
    check(command is not None and command.startswith(os.path.join(e.target, "KvUi")),
          "the Uninstall entry names the installed KvUi: %s" % command)
    # No restart question: it would end the unattended run.
    e.answer("1109 yes\n1123 ok\n")
    argv = command.split(" ")
    # Run as the Uninstall entry says, without the desktop targets the install had.
    env = e.admin() if e.machine else e.desktop()
    rc, out, err = e.run(argv, env, timeout=300, user=not e.machine)
    check(rc == 0, "the Uninstall entry's command removes the product (exit %d): %s" % (rc, err[-2000:]))
    check(not os.path.exists(e.target) or not os.listdir(e.target),
          "the program folder is empty: %s" % (os.listdir(e.target) if os.path.exists(e.target) else "gone"))
    check(wait_until(lambda: not e.processes(), PEER_WAIT), "no program of the product runs %s" % e.processes())
    check(snapshot(profiles) == prefs_before, "the user's Firefox prefs.js are byte-identical to before")
    check(e.reg_value(PRODUCT_KEY, "InstallDirectory") is None, "InstallDirectory is gone")
    check(e.reg_value(PRODUCT_KEY, "Status") is None, "the installation status is gone")
    check(e.reg_value(RUN_KEY, "KvClient.exe") is None, "the Run value is gone")
    check(e.reg_value(PRODUCT_KEY, "DesktopTargets") is None, "setup's \"DesktopTargets\" is gone")
    for entry in (PROXY_ENTRY, PRELOAD_ENTRY, AUTOSTART_ENTRY):
        check(not os.path.exists(os.path.join(e.home, entry)), "the session's entry %s is gone" % entry)
    env = e.common()
    env["HOME"] = e.home if not e.machine else "/root"
    rc, out, err = e.run([os.path.join(e.bin, "kvcatalog"), "list"], env, user=not e.machine)
    check("no catalog is stored" in err, "no catalog is left naming a library: %s" % err)


def check_desktop_effects(e, on, what):
    """Setup for a desktop user makes the real desktop effects unless told not to."""
    entries = (PROXY_ENTRY, PRELOAD_ENTRY, AUTOSTART_ENTRY) if e.machine else (PROXY_ENTRY,)
    for entry in entries:
        check(os.path.exists(os.path.join(e.home, entry)) == on,
              "%s: the session's entry %s %s" % (what, entry, "is written" if on else "is not written"))
    if e.machine:
        check(e.reg_value(PRODUCT_KEY, "DesktopTargets") == ("0x7" if on else "0x0"),
              "%s: \"DesktopTargets\" is %s" % (what, "0x7" if on else "0x0"))


def upgrade_without_display(e, origin_blob, profiles):
    """Setup from ssh or a script: no display. The upgrade works; the user's tray and
    proxy come back in the session they ran in; the country stays; Firefox, running
    meanwhile, stays pointed at the proxy."""
    check(e.kvreg("set", "HKLM", PRODUCT_KEY, "Country", "sz", "DE")[0] == 0, "the installation kept a country")
    before = [p[0] for p in e.running("KvUi")]
    # A running Firefox holds its profiles (and writes prefs.js back when it ends).
    locks = []
    for prefs in profiles:
        link = os.path.join(os.path.dirname(prefs), "lock")
        os.symlink("127.0.0.1:+%d" % os.getpid(), link)
        os.lchown(link, e.uid, e.gid)
        locks.append(link)
    started = time.monotonic()
    try:
        rc, out, err = e.setup("115 yes\n", display=False)
    finally:
        for link in locks:
            os.unlink(link)
    check(rc == 0, "an upgrade without a display installs (exit %d, %.1f s): %s"
          % (rc, time.monotonic() - started, err[-2000:]))
    ui = wait_until(lambda: [p for p in e.running("KvUi") if p[0] not in before], PEER_WAIT)
    check(ui, "a new KvUi runs after the upgrade (%.1f s after the upgrade began)" % (time.monotonic() - started))
    with open("/proc/%d/environ" % ui[0][0], "rb") as f:
        environ = f.read().split(b"\0")
    check(b"QT_QPA_PLATFORM=offscreen" in environ, "the new KvUi runs in the session the old one ran in")
    check_serving(e, origin_blob, "after the upgrade without a display")
    check(e.reg_value(PRODUCT_KEY, "Country") == "DE", "the country is kept")
    check(all(b"127.0.0.1" in v for v in snapshot(profiles).values()),
          "both Firefox profiles still point at the proxy")


def failed_upgrade_immutable(e, origin_blob):
    """An installed file made immutable: the upgrade fails with the file and the reason,
    gives the old copy back, and leaves nothing for a next start; the user's proxy serves."""
    victim = os.path.join(e.target, "KvClient")
    if subprocess.run(["chattr", "+i", victim], stderr=subprocess.DEVNULL).returncode != 0:
        print("not shown: a file cannot be made immutable here (chattr +i)", flush=True)
        return
    before = {n: open(os.path.join(e.target, n), "rb").read()
              for n in os.listdir(e.target) if os.path.isfile(os.path.join(e.target, n))}
    try:
        rc, out, err = e.setup("115 yes\n140 ok\nsetup-failed ok\n")
    finally:
        subprocess.run(["chattr", "-i", victim])
    check(rc != 0, "the upgrade that cannot replace a file fails (exit %d)" % rc)
    check("cannot move %s aside: Operation not permitted" % victim in err,
          "setup names the file and the reason: %s" % err[-1500:])
    after = {n: open(os.path.join(e.target, n), "rb").read()
             for n in os.listdir(e.target) if os.path.isfile(os.path.join(e.target, n))}
    check(after == before, "the old program files are back, byte for byte: %s" % sorted(set(before) ^ set(after)))
    check(not os.path.exists(e.target + "Old"), "no backup folder is left")
    lists = [os.path.join(r, n) for top in ("/root", "/var/lib") for r, _, names in os.walk(top)
             for n in names if n in ("w.ini", "wininit.ini")]
    check(not lists, "nothing waits for a next start: %s" % lists)
    check(e.reg_value("SYSTEM\\CurrentControlSet\\Control\\Session Manager", "PendingFileRenameOperations") is None,
          "no move is queued for the next boot")
    check_serving(e, origin_blob, "after the upgrade that could not replace a file")


# A program that the session starts (a D-Bus activated service): fetches a page with
# curl in the environment the bus gives it, and writes what it got.
FETCH_SERVICE = r"""
import os, subprocess, sys
from gi.repository import Gio, GLib
url, out = sys.argv[1], sys.argv[2]
p = subprocess.run(["/usr/bin/curl", "-s", "-S", "-m", "10", "-o", "/dev/null", "-w", "%{http_code}", url],
                   capture_output=True, text=True)
with open(out + ".tmp", "w") as f:
    f.write("code=%s rc=%d http_proxy=%r LD_PRELOAD=%r stderr=%r\n" % (
        p.stdout, p.returncode, os.environ.get("http_proxy"), os.environ.get("LD_PRELOAD"), p.stderr))
os.rename(out + ".tmp", out)
# Taking its name ends the bus's start of the program, so that a later request starts it again.
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
              GLib.Variant("(su)", ("org.kvtest.Fetch", 0)), None, Gio.DBusCallFlags.NONE, 10000, None)
"""


class SessionBus:
    """The desktop user's D-Bus session bus at /run/user/<uid>/bus, as a login starts it,
    with one program it starts on request (org.kvtest.Fetch)."""

    def __init__(self, e):
        self.e = e
        self.runtime = "/run/user/%d" % e.uid
        os.makedirs("/run/user", mode=0o755, exist_ok=True)
        os.makedirs(self.runtime, mode=0o700)
        os.chown(self.runtime, e.uid, e.gid)
        d = os.path.join(e.scratch, "bus")
        services = os.path.join(d, "services")
        os.makedirs(services)
        script = os.path.join(d, "fetch.py")
        with open(script, "w") as f:
            f.write(FETCH_SERVICE)
        self.out = os.path.join(e.home, "fetched.txt")
        with open(os.path.join(services, "org.kvtest.Fetch.service"), "w") as f:
            f.write("[D-BUS Service]\nName=org.kvtest.Fetch\nExec=/usr/bin/python3 %s http://%s:11523/blob.bin %s\n"
                    % (script, e.ip, self.out))
        conf = os.path.join(d, "session.conf")
        with open(conf, "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" '
                    '"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n<busconfig>'
                    "<include>/usr/share/dbus-1/session.conf</include><servicedir>%s</servicedir></busconfig>\n"
                    % services)
        for root, dirs, files in os.walk(d):
            for name in dirs + files:
                os.chmod(os.path.join(root, name), 0o755)
        os.chmod(d, 0o755)
        self.address = "unix:path=%s/bus" % self.runtime
        self.log = os.path.join(d, "daemon.log")
        with open(self.log, "wb") as log:
            self.daemon = subprocess.Popen(
                e.as_user(["/usr/bin/dbus-daemon", "--nofork", "--config-file=" + conf, "--address=" + self.address]),
                env=self.env(), stdout=log, stderr=subprocess.STDOUT)
        check(wait_until(lambda: os.path.exists(self.runtime + "/bus"), PEER_WAIT), "the user's session bus runs")

    def env(self):
        return self.e.desktop({"XDG_RUNTIME_DIR": self.runtime, "DBUS_SESSION_BUS_ADDRESS": self.address})

    def login(self, values):
        """What a login hands the bus: the variables of the user's environment.d entries."""
        argv = ["/usr/bin/dbus-update-activation-environment"] + ["%s=%s" % v for v in sorted(values.items())]
        rc, out, err = self.e.run(argv, self.env(), user=True)
        check(rc == 0, "the session bus takes the login's environment %s (%s)" % (sorted(values), err))

    def start_fetch(self):
        """What a program the session starts now gets from the web."""
        if os.path.exists(self.out):
            os.unlink(self.out)
        p = subprocess.Popen(self.e.as_user(
            ["/usr/bin/dbus-send", "--session", "--print-reply", "--reply-timeout=30000", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.StartServiceByName", "string:org.kvtest.Fetch", "uint32:0"]),
            env=self.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        got = wait_until(lambda: os.path.exists(self.out), PEER_WAIT)
        p.kill()
        p.wait()
        if not got:
            with open(self.log, "rb") as f:
                log = f.read()[-2000:].decode("utf-8", "replace")
            ps = subprocess.run(["ps", "-o", "pid,stat,wchan:20,args", "-u", str(self.e.uid)], capture_output=True,
                                text=True).stdout
            return "(nothing: the program did not run; the bus %s: %s\n%s)" % (
                "runs" if self.daemon.poll() is None else "ended", log, ps)
        with open(self.out) as f:
            return f.read()

    def stop(self):
        self.daemon.terminate()
        try:
            self.daemon.wait(10)
        except subprocess.TimeoutExpired:
            self.daemon.kill()


def uninstall_in_session(e, bus, profiles, prefs_before):
    """The uninstall in a running session: a program the session starts afterwards
    reaches the web directly and has nothing of the product."""
    values = e.desktop_values()
    check("http_proxy" in values and "LD_PRELOAD" in values, "the install gave the session its entries %s" % values)
    if SANITIZED:
        values.pop("LD_PRELOAD")
        print("not run in a sanitizer build: the session's programs with the installed preload", flush=True)
    bus.login(values)
    got = bus.start_fetch()
    check("code=200 rc=0" in got and "127.0.0.1:%d" % e.proxy_port in got,
          "a program the session starts goes through the proxy: %s" % got)
    uninstall(e, profiles, prefs_before)
    got = bus.start_fetch()
    check("code=200 rc=0" in got, "after the uninstall a program the session starts reaches the web directly: %s" % got)
    check("libkvws2" not in got and "127.0.0.1:%d" % e.proxy_port not in got,
          "it prints nothing of the product and has none of its settings: %s" % got)
    print("not shown: a systemd user manager (it cannot run in the test's namespace); the uninstall's "
          "\"systemctl --user\" step finds none there", flush=True)


def scenario(e):
    os.makedirs(e.tmp)
    os.chmod(e.tmp, 0o1777)
    os.makedirs(os.path.join(e.scratch, "bin"))
    shutil.copy("/usr/bin/curl", os.path.join(e.scratch, "bin", "firefox"))
    os.chmod(os.path.join(e.scratch, "bin"), 0o755)
    profiles = make_user_files(e)
    prefs_before = snapshot(profiles)
    os.makedirs(e.programs)
    if e.machine:
        rc, out, err = e.run([os.path.join(e.source, "scripts", "install-machine"), "--group", str(e.gid),
                              "--bin", e.bin], e.admin())
        check(rc == 0, "scripts/install-machine makes the machine hive: %s" % err)
    else:
        os.makedirs(e.kvroot)
        for d in (e.kvroot, e.programs, e.scratch):
            os.chown(d, e.uid, e.gid)
    check(e.kvreg("set", "HKLM", "Software\\Microsoft\\Windows\\CurrentVersion", "ProgramFilesDir", "sz",
                  e.programs)[0] == 0, "the folder for programs is set")
    origin, blob = start_origin(e)
    # POP3's port 110 takes root (the mail check's rule watches the mail ports).
    dovecot = start_dovecot(e) if os.geteuid() == 0 else None
    bus = SessionBus(e) if e.machine else None
    try:
        # For a desktop user setup makes the real desktop effects; a private install
        # (a developer's, the tests') only those asked for: the browser bit here.
        rc, out, err = e.setup("", extra=None if e.machine else {"KV_DESKTOP_TARGETS": "1"})
        check_installed(e, rc, err)
        check_desktop_effects(e, True, "after the install")
        changed = snapshot(profiles)
        check(all(b"127.0.0.1" in v for v in changed.values()), "both Firefox profiles point at the proxy")
        check_serving(e, blob, "after the install")
        check_nothing_of_root(e, "after the install")
        if e.member:
            check_member_cannot_steer(e)
        if dovecot and not SANITIZED:
            check_mail(e)
        failed_upgrade(e, blob)
        if e.member:
            # Nothing a member does to the product hive holds up root's upgrade or the
            # desktop user's programs that it starts.
            with MemberHoldsProductHive(e):
                upgrade_without_display(e, blob, profiles)
        else:
            upgrade_without_display(e, blob, profiles)
        if e.machine:
            failed_upgrade_immutable(e, blob)
            uninstall_in_session(e, bus, profiles, prefs_before)
        else:
            uninstall(e, profiles, prefs_before)
        check_nothing_of_root(e, "after the uninstall")
        # A second install after the uninstall, without the desktop effects, works and
        # removes as cleanly.
        rc, out, err = e.setup("", args=["-n"])
        check_installed(e, rc, err)
        check_desktop_effects(e, False, "after an install with -n")
        check(snapshot(profiles) == prefs_before, "without the desktop effects the Firefox profiles stay as they were")
        check_serving(e, blob, "after the second install")
        uninstall(e, profiles, prefs_before)
    finally:
        e.stop_all()
        if bus:
            bus.stop()
        for p in (origin, dovecot):
            if p is None:
                continue
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()


def inside_namespace(build, source, scratch, user_name, member_name):
    """Root's part, in the private namespaces: the machine-wide places are throw-away."""
    for place in ("/var/lib", "/run", "/etc/tmpfiles.d", "/root"):
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", place], check=True)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    e = Env(build, source, scratch, pwd.getpwnam(user_name), machine=True)
    e.member = pwd.getpwnam(member_name)
    e.member_home = os.path.join(scratch, "member")
    os.makedirs(e.member_home)
    os.chown(e.member_home, e.member.pw_uid, e.gid)
    scenario(e)


def kill_processes_of(uid):
    """Every process of the user the test made, each by its id."""
    for pid in os.listdir("/proc"):
        try:
            if pid.isdigit() and os.stat("/proc/" + pid).st_uid == uid:
                os.kill(int(pid), signal.SIGKILL)
        except OSError:
            pass


def make_user(home):
    name = "kve2e%d" % (os.getpid() % 100000)
    subprocess.run(["useradd", "-M", "-U", "-s", "/bin/sh", "-d", home, name], check=True)
    return name


def make_member(user, home):
    """Another user whose group is the desktop user's, which the install makes the
    product's group."""
    name = "kve2m%d" % (os.getpid() % 100000)
    subprocess.run(["useradd", "-M", "-g", user, "-s", "/bin/sh", "-d", home, name], check=True)
    return name


def main():
    if len(sys.argv) < 4 or sys.argv[1] not in ("machine", "private", "inside"):
        print(__doc__)
        return 2
    mode, build, source = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    for tool in ("/usr/bin/curl", "/usr/sbin/dovecot", "/usr/bin/setpriv", "/usr/bin/dbus-daemon", "/usr/bin/dbus-send",
                 "/usr/bin/dbus-update-activation-environment"):
        if not os.access(tool, os.X_OK):
            skip("no " + tool)
    if mode == "inside":
        inside_namespace(build, source, sys.argv[4], sys.argv[5], sys.argv[6])
        return 0
    if mode == "machine" and os.geteuid() != 0:
        skip("the machine-wide install needs root (CI runs as root)")
    scratch = tempfile.mkdtemp(prefix="kv-install-e2e-")
    os.chmod(scratch, 0o755)
    user = make_user(os.path.join(scratch, "home")) if os.geteuid() == 0 else None
    member = None
    try:
        if mode == "machine":
            member = make_member(user, os.path.join(scratch, "member"))
            for tool in ("/usr/bin/unshare", "/usr/sbin/ip"):
                if not os.access(tool, os.X_OK):
                    skip("no " + tool)
            if subprocess.run(["unshare", "-m", "-n", "true"], stderr=subprocess.DEVNULL).returncode != 0:
                skip("no private mount and network namespaces here (unshare -m -n)")
            p = subprocess.run(["unshare", "-m", "-n", "--propagation", "private", sys.executable, __file__, "inside",
                                build, source, scratch, user, member], timeout=1500)
            return p.returncode
        e = Env(build, source, scratch, pwd.getpwnam(user) if user else pwd.getpwuid(os.getuid()), machine=False)
        scenario(e)
        return 0
    except Failed as f:
        print("FAILED:", f, file=sys.stderr, flush=True)
        return 1
    finally:
        if member:
            kill_processes_of(pwd.getpwnam(member).pw_uid)
            subprocess.run(["userdel", member], stderr=subprocess.DEVNULL)
        if user:
            kill_processes_of(pwd.getpwnam(user).pw_uid)
            subprocess.run(["userdel", user], stderr=subprocess.DEVNULL)
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failed as f:
        print("FAILED:", f, file=sys.stderr, flush=True)
        sys.exit(1)
