#!/usr/bin/python3
"""Setup and the uninstall the ways users run them besides a desktop with sudo: from a
terminal without a display, from a script, from a root shell, on a full disk, in a
session whose bus dbus-launch started. The programs are the installed ones, run with the
rights they are installed with; no stand-in of the product's own programs.

    setup_ways_e2e_test.py terminal BUILD SOURCE
        An upgrade from a terminal without a display (a pseudo-terminal, as ssh gives
        one), answered there; the same run with the answers file that `KvrSetup --help`
        shows; one with neither, which says how to answer; an upgrade that fills the disk
        (a small tmpfs over the program folder): every file comes back, help pages too.
    setup_ways_e2e_test.py rootshell BUILD SOURCE
        Setup from a root shell (no desktop user named); -n without a display; setup as
        pkexec starts it (the way without sudo), from ssh; two sessions of the user whose
        buses dbus-launch started (one where the user set an http_proxy of their own);
        the tray and proxy running; then the uninstall from a
        root shell, answered on a terminal: it ends the user's tray and proxy, puts the
        user's settings back and takes the product out of both buses, keeping the user's
        own proxy.

As root, each in a private mount and network namespace with a throw-away machine hive
and a desktop user that the test makes and removes. Exit status 0 passed, 1 failed (the
reason on stderr), 77 skipped (a missing peer).
"""
import os
import pwd
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time

import install_e2e_test as ie
from in_place_install_test import tree_state
from install_e2e_test import Failed, check, wait_until

SKIP = 77
TRAY_SOCKET_WAIT = 30
USER_PROXY = "http://proxy.user.example:3128/"


def terminal_env(env):
    """An environment as ssh leaves it: no display, no answers file."""
    env = dict(env)
    for name in ("QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "KV_PROMPT_ANSWERS"):
        env.pop(name, None)
    return env


def root_shell_env(e):
    """root's own shell (su -): nobody named for whom it runs."""
    env = e.admin()
    for name in ("SUDO_UID", "SUDO_GID", "SUDO_USER"):
        env.pop(name, None)
    return env


def run_on_terminal(argv, env, replies, cwd, timeout=600):
    """Runs a program with a pseudo-terminal as its standard input, output and error (not
    its controlling terminal: what it leaves running keeps the terminal open). Each reply
    is typed once its cue has been written after the previous reply. The exit status
    and everything written."""
    master, slave = os.openpty()
    p = subprocess.Popen(argv, env=env, cwd=cwd, stdin=slave, stdout=slave, stderr=slave)
    os.close(slave)
    out = b""
    seen = 0
    pending = list(replies)
    end = time.time() + timeout
    try:
        while True:
            if pending:
                at = out.find(pending[0][0].encode(), seen)
                if at >= 0:
                    os.write(master, pending[0][1].encode())
                    seen = at + len(pending[0][0])
                    pending.pop(0)
            if p.poll() is not None:
                break
            if time.time() > end:
                p.kill()
                p.wait()
                raise Failed("%s did not end within %d s; it wrote:\n%s" % (argv[0], timeout, out.decode("utf-8",
                                                                                                            "replace")))
            ready, _, _ = select.select([master], [], [], 0.2)
            if ready:
                try:
                    out += os.read(master, 65536)
                except OSError:
                    pass
        # What is still on its way.
        while select.select([master], [], [], 0.3)[0]:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
    finally:
        os.close(master)
    return p.returncode, out.decode("utf-8", "replace")


def run_without_terminal(e, argv, env):
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        p = subprocess.run(argv, env=env, cwd=e.scratch, stdin=subprocess.DEVNULL, stdout=out, stderr=err, timeout=600)
        out.seek(0)
        err.seek(0)
        return p.returncode, out.read().decode("utf-8", "replace"), err.read().decode("utf-8", "replace")


def program_files(e):
    """Every file of the program folder, with its mode and contents."""
    return {k: v for k, v in tree_state(e.target).items() if v[2] is not None}


def prepare(e):
    """The machine hive, the user's files, an origin; the product installed for the user."""
    os.makedirs(e.tmp)
    os.chmod(e.tmp, 0o1777)
    os.makedirs(os.path.join(e.scratch, "bin"))
    shutil.copy("/usr/bin/curl", os.path.join(e.scratch, "bin", "firefox"))
    os.chmod(os.path.join(e.scratch, "bin"), 0o755)
    profiles = ie.make_user_files(e)
    os.makedirs(e.programs)
    rc, out, err = e.run([os.path.join(e.source, "scripts", "install-machine"), "--group", str(e.gid), "--bin", e.bin],
                         e.admin())
    check(rc == 0, "scripts/install-machine makes the machine hive: %s" % err)
    check(e.kvreg("set", "HKLM", "Software\\Microsoft\\Windows\\CurrentVersion", "ProgramFilesDir", "sz",
                  e.programs)[0] == 0, "the folder for programs is set")
    return profiles


# --- terminal ---

def upgrade_on_terminal(e, blob):
    before = [p[0] for p in e.running("KvUi")]
    rc, text = run_on_terminal([os.path.join(e.bin, "KvrSetup"), "-s", e.bundle], terminal_env(e.admin()),
                               [("[prompt 115]: ", "yes\n")], e.scratch)
    check("A previous version of the program is found in the directory %s.\nDo you want to replace it?" % e.target
          in text.replace("\r\n", "\n"), "the replace question is asked on the terminal")
    check(rc == 0, "the upgrade answered on the terminal installs (exit %d): %s" % (rc, text[-2000:]))
    check(wait_until(lambda: [p for p in e.running("KvUi") if p[0] not in before], 30),
          "the user's tray runs again, a new one")
    ie.check_serving(e, blob, "after the upgrade answered on a terminal")


def upgrade_by_documented_answers(e, blob):
    """The answers file exactly as `KvrSetup --help` shows it for a script."""
    rc, out, err = run_without_terminal(e, [os.path.join(e.bin, "KvrSetup"), "--help"], e.admin())
    check(rc == 0, "KvrSetup --help")
    found = re.search(r"printf '([^']*)' > ~/answers.txt\n\s*sudo env KV_PROMPT_ANSWERS=\$HOME/answers.txt", out)
    check(found is not None, "--help shows an upgrade from a script with its answers file:\n%s" % out)
    e.answer(found.group(1).replace("\\n", "\n"))
    env = terminal_env(e.admin())
    env["KV_PROMPT_ANSWERS"] = e.answers
    rc, out, err = run_without_terminal(e, [os.path.join(e.bin, "KvrSetup"), "-s", e.bundle], env)
    check(rc == 0, "the upgrade with the answers file of --help installs (exit %d): %s" % (rc, err[-2000:]))
    ie.check_serving(e, blob, "after the upgrade from a script")


def upgrade_nobody_answers(e):
    before = program_files(e)
    rc, out, err = run_without_terminal(e, [os.path.join(e.bin, "KvrSetup"), "-s", e.bundle], terminal_env(e.admin()))
    check(rc == 2, "with neither terminal nor answers file the question is answered No (exit %d)" % rc)
    check('name an answers file in KV_PROMPT_ANSWERS with the line "115 yes"' in err,
          "it says how to answer it without a terminal: %s" % err[-1000:])
    check(program_files(e) == before, "nothing was changed")


def statvfs_free(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


def upgrade_on_full_disk(e, blob):
    """The program folder on a small file system that the new copy cannot fit into."""
    before = program_files(e)
    copy = os.path.join(e.scratch, "programs-copy")
    subprocess.run(["cp", "-a", e.programs, copy], check=True)
    bundle_bytes = sum(os.path.getsize(os.path.join(r, n)) for r, _, names in os.walk(e.bundle) for n in names)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755,size=%dk" % (4 * bundle_bytes // 1024 + 65536), "tmpfs",
                    e.programs], check=True)
    try:
        subprocess.run(["cp", "-a", copy + "/.", e.programs], check=True)
        st = os.statvfs(e.programs)
        used = (st.f_blocks - st.f_bfree) * st.f_frsize
        # Room for half the new copy.
        subprocess.run(["mount", "-o", "remount,size=%dk" % ((used + bundle_bytes // 2) // 1024), e.programs],
                       check=True)
        free = statvfs_free(e.programs)
        check(free < bundle_bytes, "the disk has %d bytes free for a copy of %d" % (free, bundle_bytes))
        check(program_files(e) == before, "the installed copy is on the small disk as it was")
        rc, out, err = e.setup("115 yes\nsetup-failed ok\n", display=False)
        check(rc == 1, "the upgrade on a full disk fails (exit %d)" % rc)
        check("No space left on device" in err, "setup names the full disk: %s" % err[-1500:])
        after = program_files(e)
        changed = sorted(p for p in set(before) | set(after) if before.get(p) != after.get(p))
        check(not changed, "every file of the program folder is back, help pages too: %s" % changed)
        check(len([p for p in after if p.startswith("help/")]) > 1, "the help pages are there")
        check(not os.path.exists(e.target + "Old"), "no backup folder is left")
        check("The previous state was restored." in err, "setup says the previous state was restored")
        ie.check_serving(e, blob, "after the upgrade on a full disk")
    finally:
        e.stop_all()
        subprocess.run(["umount", "-l", e.programs])


def scenario_terminal(e):
    prepare(e)
    origin, blob = ie.start_origin(e)
    try:
        rc, out, err = e.setup("")
        ie.check_installed(e, rc, err)
        ie.check_serving(e, blob, "after the install")
        upgrade_on_terminal(e, blob)
        upgrade_by_documented_answers(e, blob)
        upgrade_nobody_answers(e)
        upgrade_on_full_disk(e, blob)
    finally:
        e.stop_all()
        origin.terminate()
        origin.wait(10)


# --- rootshell ---

# A program the bus starts: writes its environment, a page fetched with it and what
# /bin/true printed with it (an unloadable preload prints an ld.so error).
PROBE = r"""
import os, subprocess, sys
url, out = sys.argv[1], sys.argv[2]
p = subprocess.run(["/usr/bin/curl", "-s", "-S", "-m", "10", "-o", "/dev/null", "-w", "%{http_code}", url],
                   capture_output=True, text=True)
t = subprocess.run(["/bin/true"], capture_output=True, text=True)
with open(out + ".tmp", "w") as f:
    f.write("code=%s\nhttp_proxy=%s\nHTTP_PROXY=%s\nLD_PRELOAD=%s\nerrors=%r\n" % (
        p.stdout, os.environ.get("http_proxy"), os.environ.get("HTTP_PROXY"), os.environ.get("LD_PRELOAD"),
        (p.stderr + t.stderr).strip()))
os.rename(out + ".tmp", out)
"""


class LaunchedBus:
    """A session bus of the user that dbus-launch started with the login's environment (no
    bus in the runtime folder), and a program of that session that names it."""

    count = 0

    def __init__(self, e, values, name):
        self.e, self.name = e, name
        env = {"HOME": e.home, "USER": e.user.pw_name, "LOGNAME": e.user.pw_name, "PATH": "/usr/bin:/bin",
               "LANG": "C.UTF-8", "TMPDIR": e.tmp}
        env.update(values)
        # The daemon keeps the standard error that dbus-launch had: its log.
        self.log = os.path.join(e.scratch, "bus-%s.log" % name)
        with open(self.log, "w") as log:
            out = subprocess.run(e.as_user(["/usr/bin/dbus-launch", "--sh-syntax"]), env=env, stdout=subprocess.PIPE,
                                 stderr=log, text=True, timeout=30)
        found = re.search(r"DBUS_SESSION_BUS_ADDRESS='([^']*)'", out.stdout)
        check(found is not None, "dbus-launch starts the session bus %s: %s %s" % (name, out.stdout, self.tail()))
        self.address = found.group(1)
        check("/run/user" not in self.address, "its bus lies outside the runtime folder: " + self.address)
        env["DBUS_SESSION_BUS_ADDRESS"] = self.address
        self.session = subprocess.Popen(e.as_user(["/bin/sleep", "3600"]), env=env)

    def tail(self):
        with open(self.log, "rb") as f:
            return f.read()[-3000:].decode("utf-8", "replace")

    def update(self, values):
        rc, out, err = self.e.run(["/usr/bin/dbus-update-activation-environment"] + ["%s=%s" % v for v in values.items()],
                                  self.env(), user=True)
        check(rc == 0, "the user sets %s in session %s" % (sorted(values), self.name))

    def env(self):
        return self.e.desktop({"DBUS_SESSION_BUS_ADDRESS": self.address})

    def started_program(self, url):
        """What a program that the bus starts now gets (from a service file of the user's)."""
        LaunchedBus.count += 1
        service = "org.kvtest.Probe%d" % LaunchedBus.count
        folder = os.path.join(self.e.home, ".local", "share", "dbus-1", "services")
        os.makedirs(folder, exist_ok=True)
        script = os.path.join(self.e.scratch, "probe.py")
        with open(script, "w") as f:
            f.write(PROBE)
        os.chmod(script, 0o644)
        out = os.path.join(self.e.home, "probe-%d.txt" % LaunchedBus.count)
        with open(os.path.join(folder, service + ".service"), "w") as f:
            f.write("[D-BUS Service]\nName=%s\nExec=/usr/bin/python3 %s %s %s\n" % (service, script, url, out))
        for root, dirs, files in os.walk(os.path.join(self.e.home, ".local")):
            for n in dirs + files:
                os.lchown(os.path.join(root, n), self.e.uid, self.e.gid)
        os.lchown(os.path.join(self.e.home, ".local"), self.e.uid, self.e.gid)
        p = subprocess.Popen(self.e.as_user(
            ["/usr/bin/dbus-send", "--session", "--print-reply", "--reply-timeout=30000", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.StartServiceByName", "string:" + service, "uint32:0"]),
            env=self.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        got = wait_until(lambda: os.path.exists(out), 40)
        p.kill()
        p.wait()
        os.unlink(os.path.join(folder, service + ".service"))
        check(got, "a program that session %s starts runs" % self.name)
        with open(out) as f:
            return dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line)

    def stop(self):
        self.session.kill()
        self.session.wait()


def root_shell_install(e):
    """Setup from a root shell: the computer's part alone, and it says so."""
    e.answer("")
    rc, out, err = run_without_terminal(e, [os.path.join(e.bin, "KvrSetup"), "-s", e.bundle],
                                        dict(root_shell_env(e), KV_PROMPT_ANSWERS=e.answers))
    check(rc == 0, "setup from a root shell installs (exit %d): %s" % (rc, err[-2000:]))
    check("for the computer alone" in out and "through sudo or pkexec" in out,
          "it says it installed for the computer alone, and how a user gets the rest: %s" % out[-1000:])
    for entry in (ie.PROXY_ENTRY, ie.PRELOAD_ENTRY, ie.AUTOSTART_ENTRY):
        check(not os.path.exists(os.path.join(e.home, entry)), "as it says, no entry %s for the user" % entry)
    check(not e.processes(), "as it says, nothing of it runs: %s" % e.processes())


def without_display_n(e):
    """-n from ssh: what it did is what it says."""
    rc, out, err = e.setup("115 yes\n", args=["-n"], display=False)
    check(rc == 0, "setup -n without a display installs for the user (exit %d): %s" % (rc, err[-2000:]))
    check("No autostart entry was written" in err and "The proxy runs meanwhile, without the tray." in err,
          "it says there is no autostart entry and the proxy runs without a tray: %s" % err[-1500:])
    check(not os.path.exists(os.path.join(e.home, ie.AUTOSTART_ENTRY)), "as it says, no autostart entry")
    check(wait_until(lambda: e.running("KvClient"), 30) and not e.running("KvUi"),
          "as it says, the proxy runs and no tray: %s" % e.processes())


def through_pkexec(e):
    """Setup as pkexec starts it from the user's session (the way without sudo), here from
    ssh: pkexec names the user in PKEXEC_UID and leaves little else of the environment."""
    env = e.common()
    for name in ("QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(name, None)
    env.update({"HOME": "/root", "USER": "root", "LOGNAME": "root", "PKEXEC_UID": str(e.uid)})
    e.answer("115 yes\n")
    rc, out, err = run_without_terminal(e, [os.path.join(e.bin, "KvrSetup"), "-s", e.bundle], env)
    check(rc == 0, "setup through pkexec installs for the user (exit %d): %s" % (rc, err[-2000:]))
    check("The tray starts at your next login (autostart entry)" in err, "it says the tray starts at the next login")
    check(os.path.exists(os.path.join(e.home, ie.AUTOSTART_ENTRY)), "as it says, the autostart entry is there")


def start_tray(e, bus):
    """The tray as the user's login starts it, in the session of `bus`."""
    env = bus.env()
    with open(os.path.join(e.scratch, "tray.log"), "wb") as log:
        subprocess.Popen(e.as_user([os.path.join(e.target, "KvUi"), "/Automation"]), env=env, cwd=e.home,
                         stdout=log, stderr=subprocess.STDOUT)
    check(wait_until(lambda: e.running("KvUi") and e.running("KvClient"), TRAY_SOCKET_WAIT),
          "the user's tray and proxy run: %s" % e.processes())


def root_shell_uninstall(e, profiles, prefs_before):
    command = e.reg_value(ie.UNINSTALL_KEY, "UninstallString")
    check(command is not None and command.startswith(os.path.join(e.target, "KvUi")), "the Uninstall entry: %s" % command)
    running = e.processes()
    # A program of the folder that the uninstall does not know, whose file is gone already.
    stray = os.path.join(e.target, "kvstray")
    shutil.copy("/bin/sleep", stray)
    os.chmod(stray, 0o755)
    stray_process = subprocess.Popen(e.as_user([stray, "600"]))

    def runs_stray():
        try:
            return os.readlink("/proc/%d/exe" % stray_process.pid) == stray
        except OSError:
            return False
    check(wait_until(runs_stray, 10), "a program of the folder runs as the user")
    os.unlink(stray)
    try:
        rc, text = run_on_terminal(command.split(" "), terminal_env(root_shell_env(e)), [("[prompt 1109]: ", "yes\n")],
                                   e.scratch, timeout=300)
        text = text.replace("\r\n", "\n")
        check(rc == 0, "the uninstall from a root shell ends well (exit %d): %s" % (rc, text[-2000:]))
        check("was successfully un-installed" in text, "it says the product was removed")
        check("It was also ended for %s, who ran it, and their settings were put back." % e.user.pw_name in text,
              "it says the user's tray and proxy were ended: %s" % text[-2000:])
        check("Still running from the removed program folder: kvstray of %s (process %d). End it as root with: "
              "kill %d" % (e.user.pw_name, stray_process.pid, stray_process.pid) in text,
              "it names the program that runs on, and how to end it")
    finally:
        stray_process.kill()
        stray_process.wait()
    check(wait_until(lambda: not e.processes(), 20), "as it says, none of %s runs: %s" % (running, e.processes()))
    for entry in (ie.PROXY_ENTRY, ie.PRELOAD_ENTRY, ie.AUTOSTART_ENTRY):
        check(not os.path.exists(os.path.join(e.home, entry)), "the user's entry %s is gone" % entry)
    check(ie.snapshot(profiles) == prefs_before, "the user's Firefox prefs.js are as before the install")
    check(not os.path.exists(e.target) or not os.listdir(e.target), "the program folder is empty")


def scenario_rootshell(e):
    profiles = prepare(e)
    prefs_before = ie.snapshot(profiles)
    origin, blob = ie.start_origin(e)
    buses = []
    url = "http://%s:11523/blob.bin" % e.ip
    try:
        root_shell_install(e)
        without_display_n(e)
        through_pkexec(e)
        values = e.desktop_values()
        check("http_proxy" in values and "LD_PRELOAD" in values, "the user's login gets the entries %s" % values)
        if ie.SANITIZED:
            values.pop("LD_PRELOAD")
            print("not run in a sanitizer build: the session's programs with the installed preload", flush=True)
        # Two sessions of the user: one as the login left it, one where the user set a
        # proxy of their own afterwards.
        plain = LaunchedBus(e, values, "A")
        buses.append(plain)
        own = LaunchedBus(e, values, "B")
        buses.append(own)
        own.update({"http_proxy": USER_PROXY})
        got = plain.started_program(url)
        check(got.get("http_proxy") == values["http_proxy"], "session A hands out the product's proxy: %s" % got)
        e.stop_all()
        start_tray(e, plain)
        ie.check_serving(e, blob, "in the user's session")
        root_shell_uninstall(e, profiles, prefs_before)
        for bus in buses:
            got = bus.started_program(url)
            check("libkvws2" not in got.get("LD_PRELOAD", "") and "libkvws2" not in got.get("errors", ""),
                  "a program session %s starts loads nothing of the product: %s" % (bus.name, got))
            check(got.get("HTTP_PROXY") in ("", "None"), "session %s hands out no HTTP_PROXY of the product: %s"
                  % (bus.name, got))
        got = plain.started_program(url)
        check(got.get("code") == "200" and got.get("http_proxy") in ("", "None"),
              "a program session A starts reaches the web directly: %s" % got)
        got = own.started_program(url)
        check(got.get("http_proxy") == USER_PROXY, "session B keeps the user's own http_proxy: %s\n%s" % (got, own.tail()))
    finally:
        e.stop_all()
        for bus in buses:
            bus.stop()
        origin.terminate()
        origin.wait(10)


def inside_namespace(mode, build, source, scratch, user_name):
    for place in ("/var/lib", "/run", "/etc/tmpfiles.d", "/root"):
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", place], check=True)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    e = ie.Env(build, source, scratch, pwd.getpwnam(user_name), machine=True)
    (scenario_terminal if mode == "terminal" else scenario_rootshell)(e)


def main():
    if len(sys.argv) < 4 or sys.argv[1] not in ("terminal", "rootshell", "inside"):
        print(__doc__)
        return 2
    mode, build, source = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    tools = ["/usr/bin/curl", "/usr/bin/setpriv", "/usr/bin/unshare", "/usr/sbin/ip"]
    if mode == "rootshell":
        tools += ["/usr/bin/dbus-launch", "/usr/bin/dbus-send", "/usr/bin/dbus-update-activation-environment"]
    for tool in tools:
        if not os.access(tool, os.X_OK):
            ie.skip("no " + tool)
    if mode == "inside":
        inside_namespace(sys.argv[4], build, source, sys.argv[5], sys.argv[6])
        return 0
    if os.geteuid() != 0:
        ie.skip("the machine-wide install needs root (CI runs as root)")
    if subprocess.run(["unshare", "-m", "-n", "true"], stderr=subprocess.DEVNULL).returncode != 0:
        ie.skip("no private mount and network namespaces here (unshare -m -n)")
    scratch = tempfile.mkdtemp(prefix="kv-setup-ways-")
    os.chmod(scratch, 0o755)
    user = ie.make_user(os.path.join(scratch, "home"))
    try:
        p = subprocess.run(["unshare", "-m", "-n", "--propagation", "private", sys.executable, __file__, "inside",
                            build, source, mode, scratch, user], timeout=1500)
        return p.returncode
    finally:
        ie.kill_processes_of(pwd.getpwnam(user).pw_uid)
        subprocess.run(["userdel", user], stderr=subprocess.DEVNULL)
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failed as f:
        print("FAILED:", f, file=sys.stderr, flush=True)
        sys.exit(1)
