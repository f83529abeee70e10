#!/usr/bin/python3
"""Users logged in at the same time, end to end, as root in a private mount and network
namespace with a throw-away machine hive (the install of install_e2e_test.py, the logins
of days_e2e_test.py):

  - the first desktop user has the product from setup (with its desktop effects) and
    logs in: the autostart entry starts the tray, whose proxy takes the configured ports;
  - a second desktop user (a member of the product's group) logs in on a display of
    their own while the first one's session runs, starts the tray as the README says and
    enables the product for their profile: their proxy takes ports of their own, which
    their hive records and their Firefox and their next login's environment name, and
    their tray reports no conflict;
  - the parent's rules differ per user ("Selected users"): each user's Firefox (over
    Marionette) and Chromium get their own user's block page and the other user's
    blocked host, and each user's pages land in that user's cache alone;
  - a third user, outside the group, is refused by both users' proxies on both ports
    (a short answer), and so is each desktop user by the other's proxy.

    users_e2e_test.py BUILD SOURCE

Exit status 0 passed, 1 failed (the reason on stderr), 77 skipped (a missing peer).
"""
import os
import pwd
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from install_e2e_test import (PRODUCT, Env, Failed, check, connectable, kill_processes_of, make_user,  # noqa: E402
                              make_user_files, skip, wait_until)
from days_e2e_test import (TOOLS, Session, chromium_visits, firefox_visits, log_in, log_out,  # noqa: E402
                           origin_seen, set_up_network, start_origin, ui_log)

SANITIZED = os.environ.get("KV_E2E_SANITIZED") == "1"
CONFIGURED = (6198, 26199)
SECOND = (6199, 26200)  # the next free pair
HOSTS = """127.0.0.1 localhost
::1 localhost
10.77.0.1 open.test a.kids.test b.kids.test
"""
REFUSAL = "serves only the programs of the user who started it"


class UserEnv(Env):
    """One desktop user of the machine. No port comes from the environment: each user's
    programs take the ports that user's own hive records."""

    def __init__(self, build, source, scratch, user, home):
        super().__init__(build, source, scratch, user, machine=True)
        self.home = home

    def common(self):
        env = super().common()
        env.pop("KV_PROXY_PORT")
        env.pop("KV_PASSTHROUGH_PORT")
        return env

    def data(self):
        return os.path.join(self.home, ".local", "share", PRODUCT)


def listener_owner(port):
    """The uid that listens on 127.0.0.1:port, from /proc/net/tcp."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            local, state, uid = fields[1], fields[3], fields[7]
            if state == "0A" and local.endswith(":%04X" % port) and local[:8] in ("0100007F", "00000000"):
                return int(uid)
    return None


def user_value(e, name):
    rc, out, _ = e.run([os.path.join(e.bin, "kvreg"), "get", "HKCU", "SOFTWARE\\" + PRODUCT, name], e.desktop(),
                       user=True)
    return int(out.split()[-1], 16) if rc == 0 and "REG_DWORD" in out else None


CACHED = r"""
import sqlite3, sys
db = sqlite3.connect("file:%s?mode=ro" % sys.argv[1], uri=True)
for (url,) in db.execute("select url from entries"):
    print(url)
"""


def cached_urls(e):
    """The URLs in the user's own cache store, read as that user."""
    store = os.path.join(e.data(), "urlcache.db")
    if not os.path.exists(store):
        return ""
    rc, out, err = e.run(["/usr/bin/python3", "-c", CACHED, store], e.desktop(), user=True)
    check(rc == 0, "the cache store of %s reads (%s)" % (e.user.pw_name, err))
    return out


def proxy_log(e):
    try:
        with open(os.path.join(e.data(), "logs", "cplog.txt"), "rb") as f:
            return f.read()[-3000:].decode("latin-1")
    except OSError as err:
        return str(err)


def browser_env(s):
    env = dict(s.env)
    if SANITIZED:
        # The programs of others would need the sanitizer runtime before the product's libraries.
        env.pop("LD_PRELOAD", None)
    return env


class UserSession(Session):
    """A login of one of the users. In the sanitizer build the session's programs (the
    tray host, the autostart entry and the tool that changes to the user) start without
    the session's preload, as the browsers do."""

    def spawn(self, argv, user=True, env=None, log=None):
        if SANITIZED and env is None:
            env = browser_env(self)
        return super().spawn(argv, user, env, log)


def expectations(tag):
    """The pages a user's browser asks for, and whether each must show the site (else the
    block page): the user's own blocked host, the other user's, and an open one."""
    other = "b" if tag == "a" else "a"
    return [("http://open.test/%s-%%s-open" % tag, True), ("http://%s.kids.test/%s-%%s-own" % (tag, tag), False),
            ("http://%s.kids.test/%s-%%s-other" % (other, tag), True)]


def browse(e, s, tag, origin_log):
    """The user's own Firefox and Chromium, as that user's login starts them."""
    more = lambda: "%s\n%s" % (origin_seen(origin_log), proxy_log(e))  # noqa: E731
    firefox_visits(e, s, [(url % "ff", allowed) for url, allowed in expectations(tag)], browser_env(s), more)
    chromium_visits(e, s, [(url % "cr", allowed) for url, allowed in expectations(tag)], browser_env(s), more)


def second_user_enables(b, sb):
    """The second user starts the tray while the first one's proxy runs, and enables the
    product for their profile."""
    sb.start_tray_host()
    sb.spawn([os.path.join(b.target, "KvUi")], log=os.path.join(b.scratch, "kvui-b.log"))
    ok = wait_until(lambda: connectable("127.0.0.1", SECOND[0]) and listener_owner(SECOND[0]) == b.uid, 60)
    with open(os.path.join(b.scratch, "kvui-b.log"), "rb") as f:
        said = f.read().decode("utf-8", "replace")
    check(ok, "the second user's proxy listens on ports of its own:\n%s\n%s\n%s" % (said[-1500:], ui_log(b)[-1500:],
                                                                                     proxy_log(b)))
    check(wait_until(lambda: listener_owner(SECOND[1]) == b.uid, 30), "... and its pass-through port is its own")
    check(wait_until(sb.tray_icon, 20), "the second user's icon goes into their tray")
    check(all(listener_owner(p) == b.uid for p in SECOND), "both of the second user's ports are theirs")
    check([p for p in b.running("KvClient") if p[1] == b.uid], "the second user's KvClient runs as that user")


def check_ports(a, b, sa, sb):
    for e, pair in ((a, CONFIGURED), (b, SECOND)):
        name = e.user.pw_name
        check((user_value(e, "ProxyPort"), user_value(e, "PassThroughPort")) == pair,
              "%s's own hive records the ports %s" % (name, pair))
        for port in pair:
            claim = os.path.join("/var/lib", PRODUCT, "ports", str(port))
            check(os.path.isfile(claim) and os.stat(claim).st_uid == e.uid, "%s claims the port %d" % (name, port))
            check(listener_owner(port) == e.uid, "%s's proxy listens on %d" % (name, port))
    for e, s, pair in ((a, sa, CONFIGURED), (b, sb, SECOND)):
        with open(os.path.join(e.home, ".mozilla", "firefox", "abcd.default-esr", "prefs.js")) as f:
            prefs = f.read()
        check('"network.proxy.http_port", %d' % pair[0] in prefs, "%s's Firefox is pointed at %d" % (
            e.user.pw_name, pair[0]))
        s.log_in_environment()
        check(":%d" % pair[0] in s.env.get("http_proxy", ""), "%s's login environment names %d: %s" % (
            e.user.pw_name, pair[0], s.env.get("http_proxy")))
    with open(os.path.join(b.scratch, "kvui-b.log"), "rb") as f:
        said = ui_log(b) + f.read().decode("utf-8", "replace")
    check("conflict" not in said.lower() and [p for p in b.running("KvUi") if p[1] == b.uid],
          "the second user's tray runs and reports no conflict:\n" + said[-1500:])


def check_caches(a, b):
    for e, own, other in ((a, "a", "b"), (b, "b", "a")):
        urls = cached_urls(e)
        check("/%s-ff-open" % own in urls and "/%s-cr-open" % own in urls,
              "%s's pages land in their own cache: %s" % (e.user.pw_name, urls))
        check("/%s-" % other not in urls, "nothing of the other user's browsing is in %s's cache: %s" % (
            e.user.pw_name, urls))


FETCH_LINE = r"""
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
if len(sys.argv) > 2:
    s.sendall(sys.argv[2].encode())
data = b""
try:
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
except ConnectionResetError:
    pass
print(data.decode("latin-1"))
"""


def check_refused(e, env, ports, origin_log, who):
    """A user's requests to another user's proxy are refused, on both ports."""
    for port in ports[:1]:
        rc, out, err = e.run(["curl", "-s", "-S", "-m", "20", "-w", "\n%{http_code}", "-x",
                              "http://127.0.0.1:%d" % port, "http://open.test/%s-%d" % (who, port)],
                             env, user=True)
        check(out.endswith("\n403") and REFUSAL in out, "%s's request to the proxy on %d is refused: %d %r %s" % (
            who, port, rc, out, err))
    rc, out, err = e.run(["/usr/bin/python3", "-c", FETCH_LINE, str(ports[1]),
                          "DestIP: 10.77.0.1\r\nDestPort: 80\r\nSrcExe: x\r\n#GET /%s-pass HTTP/1.0\r\n\r\n" % who],
                         env, user=True)
    check(out.startswith("421 ") and REFUSAL in out, "%s's connection to the pass-through port %d is refused: %r %s" % (
        who, ports[1], out, err))
    check("/%s-" % who not in origin_seen(origin_log), "none of %s's requests reached the site" % who)


class Stranger(Env):
    """The third user: not in the product's group, no desktop of their own here."""

    def __init__(self, build, source, scratch, user):
        super().__init__(build, source, scratch, user, machine=True)
        self.home = os.path.join(scratch, "home-c")


def scenario(build, source, scratch, names):
    for place in ("/var/lib", "/run", "/etc/tmpfiles.d", "/root"):
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", place], check=True)
    set_up_network(scratch)
    with open(os.path.join(scratch, "hosts"), "w") as f:  # the file the namespace's /etc/hosts shows
        f.write(HOSTS)
    a = UserEnv(build, source, scratch, pwd.getpwnam(names[0]), os.path.join(scratch, "home"))
    b = UserEnv(build, source, scratch, pwd.getpwnam(names[1]), os.path.join(scratch, "home-b"))
    c = Stranger(build, source, scratch, pwd.getpwnam(names[2]))
    os.makedirs(a.tmp)
    os.chmod(a.tmp, 0o1777)
    for e in (a, b):
        os.makedirs(e.home, exist_ok=True)
        make_user_files(e)
    os.makedirs(c.home)
    os.chown(c.home, c.uid, c.gid)
    os.makedirs(a.programs)
    rc, out, err = a.run([os.path.join(source, "scripts", "install-machine"), "--group", str(a.gid), "--bin", a.bin],
                         a.admin())
    check(rc == 0, "scripts/install-machine makes the machine hive: %s" % err)
    check(a.kvreg("set", "HKLM", "Software\\Microsoft\\Windows\\CurrentVersion", "ProgramFilesDir", "sz",
                  a.programs)[0] == 0, "the folder for programs is set")
    origin, origin_log = start_origin(scratch)
    sessions = []
    try:
        rc, out, err = a.setup("", extra={"KV_DESKTOP_TARGETS": "7"})
        check(rc == 0, "KvrSetup installs for the first desktop user (exit %d): %s" % (rc, err[-2000:]))
        log_out(a)
        rules = os.path.join(build, "tests", "kvtest-parental-rules")
        rc, out, err = a.run([rules, "%s=a.kids.test" % a.user.pw_name, "%s=b.kids.test" % b.user.pw_name],
                             a.admin())
        check(rc == 0, "the administrator sets each user's rules: %s" % err)

        sa = UserSession(a, build)
        sessions.append(sa)
        log_in(a, sa)
        sb = UserSession(b, build, proxy_port=None, preload=False, answers="1134 yes\n1113 ok\n")
        sessions.append(sb)
        second_user_enables(b, sb)
        sb.shot("second-user-tray.png")
        check(listener_owner(CONFIGURED[0]) == a.uid, "the first user's proxy still serves on %d" % CONFIGURED[0])
        check_ports(a, b, sa, sb)

        browse(a, sa, "a", origin_log)
        browse(b, sb, "b", origin_log)
        seen = origin_seen(origin_log)
        check("-own" not in seen, "no browser's request for its user's blocked host reached the site: %s" % seen)
        check_caches(a, b)

        stranger_env = {"PATH": "/usr/bin:/bin", "HOME": c.home, "LANG": "C.UTF-8"}
        for ports in (CONFIGURED, SECOND):
            check_refused(c, stranger_env, ports, origin_log, "c")
        check_refused(a, a.desktop(), SECOND, origin_log, "a2b")
        check_refused(b, b.desktop(), CONFIGURED, origin_log, "b2a")
        check(listener_owner(CONFIGURED[0]) == a.uid and listener_owner(SECOND[0]) == b.uid,
              "both users' proxies still serve")
        check([p for p in b.running("KvUi") if p[1] == b.uid], "the second user's tray still runs")
        check(not [p for p in a.processes() if p[1] == 0], "nothing of the product ran as root")
    finally:
        for s in sessions:
            s.stop()
        a.stop_all()
        origin.terminate()
        try:
            origin.wait(10)
        except subprocess.TimeoutExpired:
            origin.kill()


def make_member(name, group, home):
    subprocess.run(["useradd", "-M", "-g", group, "-s", "/bin/sh", "-d", home, name], check=True)
    return name


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    build, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    if os.geteuid() != 0:
        skip("the machine-wide install, the users and the namespaces need root (CI runs as root)")
    for tool in TOOLS:
        if not os.access(tool, os.X_OK):
            skip("no " + tool)
    if not os.access(os.path.join(build, "tests", "kvtest-parental-rules"), os.X_OK):
        skip("no kvtest-parental-rules in this build")
    if subprocess.run(["unshare", "-m", "-n", "true"], stderr=subprocess.DEVNULL).returncode != 0:
        skip("no private mount and network namespaces here (unshare -m -n)")
    scratch = tempfile.mkdtemp(prefix="kv-users-e2e-")
    os.chmod(scratch, 0o755)
    first = make_user(os.path.join(scratch, "home"))
    tag = os.getpid() % 100000
    names = [first, make_member("kve2b%d" % tag, first, os.path.join(scratch, "home-b")),
             make_user_named("kve2c%d" % tag, os.path.join(scratch, "home-c"))]
    try:
        p = subprocess.run(["unshare", "-m", "-n", "--propagation", "private", sys.executable, __file__, "--inside",
                            build, source, scratch] + names, timeout=1200)
        return p.returncode
    finally:
        for name in reversed(names):
            kill_processes_of(pwd.getpwnam(name).pw_uid)
            subprocess.run(["userdel", name], stderr=subprocess.DEVNULL)
        shutil.rmtree(scratch, ignore_errors=True)


def make_user_named(name, home):
    subprocess.run(["useradd", "-M", "-U", "-s", "/bin/sh", "-d", home, name], check=True)
    return name


if __name__ == "__main__":
    try:
        if len(sys.argv) == 8 and sys.argv[1] == "--inside":
            scenario(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:8])
            sys.exit(0)
        sys.exit(main())
    except Failed as f:
        print("FAILED:", f, file=sys.stderr, flush=True)
        sys.exit(1)
