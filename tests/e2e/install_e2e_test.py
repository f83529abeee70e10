#!/usr/bin/python3
"""The installed product end to end, as a user installs and uses it: the setup bundle,
KvrSetup, the programs it leaves running, a program started with the installed
preload, a POP3 mail with the EICAR file, a failed upgrade, the Uninstall entry and a
second install. No stand-in of the product's own programs, no injected paths.

    install_e2e_test.py machine BUILD SOURCE
        As root: in a private mount and network namespace with a throw-away machine hive
        (scripts/install-machine), KvrSetup runs as root for a desktop user that the
        test makes and removes.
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
        self.ip = "127.1.%d.%d" % (random.randint(1, 254), random.randint(1, 254))
        self.proxy_port, self.pass_port = free_port(), free_port()

    # --- environments ---

    def common(self):
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8", "TMPDIR": self.tmp,
               "QT_QPA_PLATFORM": "offscreen", "KV_PROMPT_ANSWERS": self.answers,
               "KV_PROXY_PORT": str(self.proxy_port), "KV_PASSTHROUGH_PORT": str(self.pass_port),
               "KV_CONFIG_URL": "http://127.0.0.1:1/cfg.html", "KV_LOG": "on"}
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

    def setup(self, answers, bundle=None, extra=None):
        self.answer(answers)
        argv = [os.path.join(self.bin, "KvrSetup"), "-s", bundle or self.bundle]
        env = self.admin(extra) if self.machine else self.desktop(extra)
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
    check(wait_until(lambda: connectable(e.ip, 11523), 10), "the origin server listens on %s:11523" % e.ip)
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


def start_dovecot(e):
    """Debian's dovecot on <ip>:110 (a mail port of the product's rule), one user "test"."""
    d = os.path.join(e.scratch, "dovecot")
    os.makedirs(os.path.join(d, "mail", "test"))
    os.chmod(d, 0o755)
    with open(os.path.join(d, "mail", "test", "inbox"), "wb") as f:
        f.write(infected_mailbox())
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
        for name in dirs + files:
            os.chown(os.path.join(root, name), uid, gid)
    os.chown(os.path.join(d, "mail"), uid, gid)
    conf = os.path.join(d, "dovecot.conf")
    with open(conf, "w") as f:
        f.write("protocols = pop3\nlisten = %s\nbase_dir = %s/run\nstate_dir = %s/state\nlog_path = %s/dovecot.log\n"
                "ssl = no\ndisable_plaintext_auth = no\nauth_mechanisms = plain\nfirst_valid_uid = 1\n"
                "default_internal_user = %s\ndefault_internal_group = %s\ndefault_login_user = %s\n"
                "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%%u %s/passwd\n}\n"
                "userdb {\n  driver = static\n  args = uid=%d gid=%d home=%s/mail/%%u\n}\n"
                "mail_location = mbox:~/mbox:INBOX=~/inbox\n"
                "service pop3-login {\n  chroot =\n  inet_listener pop3 {\n    address = %s\n    port = 110\n  }\n"
                "  inet_listener pop3s {\n    port = 0\n  }\n}\nservice anvil {\n  chroot =\n}\n"
                % (e.ip, d, d, d, internal, group, login, d, uid, gid, d, e.ip))
    p = subprocess.Popen(["/usr/sbin/dovecot", "-F", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    check(wait_until(lambda: connectable(e.ip, 110), 15), "dovecot serves POP3 on %s:110" % e.ip)
    return p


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

MAPS_PROBE = r"""
import socket, sys
socket.create_connection((sys.argv[1], 11523), timeout=10).close()
print("libKvlsp.so" in open("/proc/self/maps").read())
"""


def check_installed(e, rc, err):
    check(rc == 0, "KvrSetup installs (exit %d): %s" % (rc, err[-2000:]))
    files = sorted(os.listdir(e.target))
    for name in ("KvUi", "KvClient", "libkvws2.so", "libkvws2core.so", "libKvlsp.so", "libkvplatform.so", "libcss3rdem.so"):
        check(name in files, "the program folder holds %s" % name)
    check(os.path.isfile(os.path.join(e.target, "help", "index.html")), "the help pages are installed")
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
    ui = wait_until(lambda: e.running("KvUi"), 30)
    proxy = wait_until(lambda: e.running("KvClient"), 30)
    check(ui and all(p[1] == e.uid for p in ui), what + ": KvUi runs as the desktop user %s" % (ui,))
    check(proxy and all(p[1] == e.uid for p in proxy), what + ": KvClient runs as the desktop user %s" % (proxy,))
    check(not [p for p in e.processes() if p[1] == 0], what + ": nothing of the product runs as root")
    check(wait_until(lambda: connectable("127.0.0.1", e.proxy_port), 30), what + ": the proxy listens")
    url = "http://%s:11523/blob.bin" % e.ip
    got = wait_until(lambda: e.fetch_through_proxy(url), 20)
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
    rc, out, err = e.run(["/usr/bin/python3", "-c", MAPS_PROBE, e.ip], e.desktop(e.preload()), user=True)
    check(out.strip() == "True", what + ": a preloaded program maps libKvlsp.so (%r %s)" % (out, err))


def check_nothing_of_root(e, what):
    """Root never makes a file in the desktop user's home or runtime folder."""
    found = []
    runtime = os.path.join(e.tmp, "%s-%d" % (PRODUCT, e.uid))
    for top in (e.home, runtime):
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
    e.answer("1109 yes\n1123 ok\n")
    argv = command.split(" ")
    # Run as the Uninstall entry says, without the desktop targets the install had.
    env = e.admin() if e.machine else e.desktop()
    rc, out, err = e.run(argv, env, timeout=300, user=not e.machine)
    check(rc == 0, "the Uninstall entry's command removes the product (exit %d): %s" % (rc, err[-2000:]))
    check(not os.path.exists(e.target) or not os.listdir(e.target),
          "the program folder is empty: %s" % (os.listdir(e.target) if os.path.exists(e.target) else "gone"))
    check(wait_until(lambda: not e.processes(), 20), "no program of the product runs %s" % e.processes())
    check(snapshot(profiles) == prefs_before, "the user's Firefox prefs.js are byte-identical to before")
    check(e.reg_value(PRODUCT_KEY, "InstallDirectory") is None, "InstallDirectory is gone")
    check(e.reg_value(PRODUCT_KEY, "Status") is None, "the installation status is gone")
    check(e.reg_value(RUN_KEY, "KvClient.exe") is None, "the Run value is gone")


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
    try:
        # The browser bit of the desktop targets only at install: the uninstall must
        # still restore what the install changed.
        rc, out, err = e.setup("", extra={"KV_DESKTOP_TARGETS": "1"})
        check_installed(e, rc, err)
        changed = snapshot(profiles)
        check(all(b"127.0.0.1" in v for v in changed.values()), "both Firefox profiles point at the proxy")
        check_serving(e, blob, "after the install")
        check_nothing_of_root(e, "after the install")
        if dovecot and not SANITIZED:
            check_mail(e)
        failed_upgrade(e, blob)
        uninstall(e, profiles, prefs_before)
        check_nothing_of_root(e, "after the uninstall")
        # A second install after the uninstall works, and removes as cleanly.
        rc, out, err = e.setup("")
        check_installed(e, rc, err)
        check_serving(e, blob, "after the second install")
        uninstall(e, profiles, prefs_before)
    finally:
        e.stop_all()
        for p in (origin, dovecot):
            if p is None:
                continue
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()


def inside_namespace(build, source, scratch, user_name):
    """Root's part, in the private namespaces: the machine-wide places are throw-away."""
    for place in ("/var/lib", "/run", "/etc/tmpfiles.d", "/root"):
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", place], check=True)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    e = Env(build, source, scratch, pwd.getpwnam(user_name), machine=True)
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


def main():
    if len(sys.argv) < 4 or sys.argv[1] not in ("machine", "private", "inside"):
        print(__doc__)
        return 2
    mode, build, source = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    for tool in ("/usr/bin/curl", "/usr/sbin/dovecot", "/usr/bin/setpriv"):
        if not os.access(tool, os.X_OK):
            skip("no " + tool)
    if mode == "inside":
        inside_namespace(build, source, sys.argv[4], sys.argv[5])
        return 0
    if mode == "machine" and os.geteuid() != 0:
        skip("the machine-wide install needs root (CI runs as root)")
    scratch = tempfile.mkdtemp(prefix="kv-install-e2e-")
    os.chmod(scratch, 0o755)
    user = make_user(os.path.join(scratch, "home")) if os.geteuid() == 0 else None
    try:
        if mode == "machine":
            for tool in ("/usr/bin/unshare", "/usr/sbin/ip"):
                if not os.access(tool, os.X_OK):
                    skip("no " + tool)
            if subprocess.run(["unshare", "-m", "-n", "true"], stderr=subprocess.DEVNULL).returncode != 0:
                skip("no private mount and network namespaces here (unshare -m -n)")
            p = subprocess.run(["unshare", "-m", "-n", "--propagation", "private", sys.executable, __file__, "inside",
                                build, source, scratch, user], timeout=1500)
            return p.returncode
        e = Env(build, source, scratch, pwd.getpwnam(user) if user else pwd.getpwuid(os.getuid()), machine=False)
        scenario(e)
        return 0
    except Failed as f:
        print("FAILED:", f, file=sys.stderr, flush=True)
        return 1
    finally:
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
