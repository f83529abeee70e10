#!/usr/bin/python3
"""scripts/install-deps over a machine played by stand-ins: apt-get, dpkg-query, sudo,
systemctl, update-rc.d and service are small scripts that record how they were called
(installing packages from the network is no test's business), while the places the
script changes (/usr/sbin/policy-rc.d, the units in /lib/systemd/system, /etc/init.d,
/run/systemd) are empty folders mounted over the real ones in a mount namespace of the
test's own. Root's runs check which packages each command installs and that the servers
a test install brings are never started and stay off at boot; a user without sudo is
told what to run as root.

install-machine, run by another user, names the command to run as root too.

Usage: install_deps_test.py CHECKOUT (as root: it makes mount namespaces)."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CHECKOUT = None

# The stand-in of apt-get: records its arguments and what the policy answers for a
# server and for another service while it "installs", then makes the files of the
# packages it installs (a server's unit files and init script).
APT_GET = r'''#!/bin/bash
echo "apt-get $*" >>"$STATE/calls"
[ "$1" = install ] || exit 0
if [ -x /usr/sbin/policy-rc.d ]; then
  for ask in "nginx.service start" "dovecot.socket start" "--quiet tinyproxy start" "privoxy-cleanup.timer start" "dbus.service start" "cron start"; do
    /usr/sbin/policy-rc.d $ask
    echo "policy $ask: $?" >>"$STATE/calls"
  done
fi
for p in "$@"; do
  case $p in
    -*) continue ;;
    nginx-light) files="nginx.service" ; script=nginx ;;
    dovecot-pop3d) files="dovecot.service dovecot.socket" ; script=dovecot ;;
    tinyproxy) files="tinyproxy.service" ; script=tinyproxy ;;
    privoxy) files="privoxy.service privoxy-cleanup.service privoxy-cleanup.timer" ; script=privoxy ;;
    *) files= ; script= ;;
  esac
  for f in $files; do echo "[Unit]" >/lib/systemd/system/$f; done
  [ -z "$script" ] || { echo "#!/bin/sh" >/etc/init.d/$script; chmod 755 /etc/init.d/$script; }
  echo "$p" >>"$STATE/installed"
done
'''
DPKG_QUERY = r'''#!/bin/bash
p=${!#}
if [ -f "$STATE/all-installed" ] && ! grep -qx -- "$p" "$STATE/missing" 2>/dev/null; then
  printf 'install ok installed'; exit 0
fi
if grep -qx -- "$p" "$STATE/installed" 2>/dev/null; then printf 'install ok installed'; exit 0; fi
exit 1
'''
RECORDER = r'''#!/bin/bash
echo "$(basename "$0") $*" >>"$STATE/calls"
'''
# sudo: allowed ("-v" succeeds, the command is recorded) or not.
SUDO = r'''#!/bin/bash
echo "sudo $*" >>"$STATE/calls"
[ -f "$STATE/sudo-allowed" ] || { echo "Sorry, user may not run sudo." >&2; exit 1; }
exit 0
'''

SERVER_PACKAGES = ["nginx-light", "dovecot-pop3d", "tinyproxy", "privoxy"]
# How long one run of a script may take before the test fails: a run asks the
# stand-in dpkg-query for every package of the lists, some seconds of CPU, which a busy
# machine of two cores stretches many times.
RUN_LIMIT = 300


def lists(*names):
    got = set()
    for name in names:
        with open(name) as f:
            for line in f:
                got.update(line.split("#")[0].split())
    return got


class InstallDeps(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="kv-install-deps-")
        os.chmod(self.work, 0o755)
        # A copy that any user may read and run.
        self.scripts = os.path.join(self.work, "scripts")
        shutil.copytree(os.path.join(CHECKOUT, "scripts"), self.scripts)
        self.state = os.path.join(self.work, "state")
        os.makedirs(self.state)
        os.chmod(self.state, 0o777)
        self.bin = os.path.join(self.work, "bin")
        os.makedirs(self.bin)
        for name, text in (("apt-get", APT_GET), ("dpkg-query", DPKG_QUERY), ("systemctl", RECORDER),
                           ("update-rc.d", RECORDER), ("service", RECORDER), ("sudo", SUDO)):
            with open(os.path.join(self.bin, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(self.bin, name), 0o755)
        deps = os.path.join(self.scripts, "deps")
        self.product = lists(*[os.path.join(deps, "product", n) for n in os.listdir(os.path.join(deps, "product"))])
        self.tests = lists(*[os.path.join(deps, n) for n in os.listdir(deps) if n.endswith(".txt")])

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def run_as_root(self, args, missing=None, systemd=False, policy=None, units=()):
        """install-deps ARGS in a mount namespace whose policy, unit, init-script and
        /run folders are empty (units: files there before it runs). missing: the only
        packages not installed (None: none is installed)."""
        if missing is not None:
            open(os.path.join(self.state, "all-installed"), "w").close()
            with open(os.path.join(self.state, "missing"), "w") as f:
                f.write("".join(p + "\n" for p in missing))
        setup = ["mount -t tmpfs tmpfs /usr/sbin", "mount -t tmpfs tmpfs /lib/systemd/system",
                 "mount -t tmpfs tmpfs /etc/init.d", "mount -t tmpfs tmpfs /run"]
        if systemd:
            setup.append("mkdir -p /run/systemd/system")
        if policy is not None:
            setup.append("printf %s %s >/usr/sbin/policy-rc.d && chmod 755 /usr/sbin/policy-rc.d"
                         % ("'" + policy + "'", ""))
        for unit in units:
            setup.append("echo '[Unit]' >/lib/systemd/system/%s" % unit)
        # What the machine looks like afterwards.
        after = ("; ls /usr/sbin >'{0}/sbin-after'; ls /lib/systemd/system >'{0}/units-after'; "
                 "cat /usr/sbin/policy-rc.d >'{0}/policy-after' 2>/dev/null; exit $rc").format(self.state)
        script = " && ".join(setup) + " && '%s/install-deps' %s; rc=$?%s" % (self.scripts, " ".join(args), after)
        env = dict(os.environ, STATE=self.state, PATH=self.bin + ":/usr/bin:/bin")
        return subprocess.run(["unshare", "-m", "--propagation", "private", "/bin/bash", "-c", script],
                              env=env, capture_output=True, text=True, timeout=RUN_LIMIT)

    def calls(self, prefix=""):
        try:
            with open(os.path.join(self.state, "calls")) as f:
                return [l.rstrip("\n") for l in f if l.startswith(prefix)]
        except FileNotFoundError:
            return []

    def state_file(self, name):
        with open(os.path.join(self.state, name)) as f:
            return f.read()

    def installed_by_apt(self):
        got = [c.split()[2:] for c in self.calls("apt-get install")]
        self.assertEqual(len(got), 1, self.calls())
        return {p for p in got[0] if not p.startswith("-")}

    def test_each_command_installs_its_own_packages(self):
        if os.geteuid() != 0:
            self.skipTest("needs root for its mount namespaces")
        cases = [
            # run.sh: the product's packages only: no test peers, no server.
            ("--product", ["--product"], self.product),
            # test.sh: everything.
            ("everything", [], self.product | self.tests),
        ]
        for name, args, want in cases:
            with self.subTest(name):
                for f in ("calls", "installed", "missing", "all-installed"):
                    if os.path.exists(os.path.join(self.state, f)):
                        os.remove(os.path.join(self.state, f))
                r = self.run_as_root(args)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(self.installed_by_apt(), want)
        # The lists that run.sh installs hold what the release build and --accelerated need,
        # and none of the test peers.
        for p in ("cmake", "g++", "qt6-base-dev", "qt6-webengine-dev", "libopenjp2-tools", "libjpeg-turbo-progs",
                  "python3"):
            self.assertIn(p, self.product)
        for p in SERVER_PACKAGES + ["chromium", "firefox-esr", "libgtest-dev", "clang", "xvfb", "wrk"]:
            self.assertNotIn(p, self.product)
        # Nothing missing: nothing asked of apt.
        os.remove(os.path.join(self.state, "calls"))
        r = self.run_as_root([], missing=[])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.calls(), [])

    def test_servers_for_tests_are_never_started_and_stay_off_at_boot(self):
        if os.geteuid() != 0:
            self.skipTest("needs root for its mount namespaces")
        for systemd in (False, True):
            with self.subTest(systemd=systemd):
                for f in ("calls", "installed"):
                    if os.path.exists(os.path.join(self.state, f)):
                        os.remove(os.path.join(self.state, f))
                # nginx was there before, the machine's own: it stays as it was.
                r = self.run_as_root([], missing=["dovecot-pop3d", "tinyproxy", "privoxy", "cmake"], systemd=systemd,
                                     units=["nginx.service"])
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(self.installed_by_apt(), {"dovecot-pop3d", "tinyproxy", "privoxy", "cmake"})
                # While installing, the servers' starts were refused, other services' allowed.
                self.assertEqual(self.calls("policy"), [
                    "policy nginx.service start: 101", "policy dovecot.socket start: 101",
                    "policy --quiet tinyproxy start: 101", "policy privoxy-cleanup.timer start: 101",
                    "policy dbus.service start: 0", "policy cron start: 0"])
                # The policy was there only while installing.
                self.assertEqual(self.state_file("sbin-after").split(), [])
                # Each unit and init script the install brought is disabled (and stopped
                # where systemd runs); nginx is not touched.
                units = ["dovecot.service", "dovecot.socket", "privoxy-cleanup.service", "privoxy-cleanup.timer",
                         "privoxy.service", "tinyproxy.service"]
                self.assertEqual(sorted(self.calls("systemctl --quiet disable")),
                                 sorted("systemctl --quiet disable " + u for u in units))
                self.assertEqual(sorted(self.calls("systemctl --quiet stop")),
                                 sorted("systemctl --quiet stop " + u for u in units) if systemd else [])
                self.assertEqual(sorted(self.calls("update-rc.d")),
                                 ["update-rc.d %s disable" % s for s in ("dovecot", "privoxy", "tinyproxy")])
                self.assertEqual(sorted(self.calls("service")),
                                 [] if systemd else ["service %s stop" % s for s in ("dovecot", "privoxy", "tinyproxy")])
                self.assertFalse(any("nginx" in c for c in self.calls() if not c.startswith("policy")), self.calls())
                self.assertIn("off at boot and not running", r.stdout)

    def test_a_policy_the_machine_has_stays(self):
        if os.geteuid() != 0:
            self.skipTest("needs root for its mount namespaces")
        policy = "#!/bin/sh\nexit 101\n"
        r = self.run_as_root([], missing=["tinyproxy"], policy=policy)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.state_file("policy-after"), policy)
        self.assertEqual(self.calls("policy"), ["policy %s: 101" % a for a in (
            "nginx.service start", "dovecot.socket start", "--quiet tinyproxy start", "privoxy-cleanup.timer start",
            "dbus.service start", "cron start")])
        self.assertEqual(self.calls("systemctl"), ["systemctl --quiet disable tinyproxy.service"])

    def test_another_user_goes_through_sudo_or_is_told_what_to_run_as_root(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run as another user")
        # Tools the script uses, without sudo; the stand-ins say every package is missing.
        no_sudo = os.path.join(self.work, "no-sudo")
        os.makedirs(no_sudo)
        for tool in ("bash", "env", "cat", "sed", "tr", "sort", "grep", "id", "dirname", "ls", "comm"):
            os.symlink(shutil.which(tool), os.path.join(no_sudo, tool))
        os.symlink(os.path.join(self.bin, "dpkg-query"), os.path.join(no_sudo, "dpkg-query"))
        command = os.path.join(self.scripts, "install-deps") + " --product"
        cases = [
            ("no sudo", no_sudo, False, 1),
            ("sudo that refuses", self.bin + ":" + no_sudo, False, 1),
            ("sudo", self.bin + ":" + no_sudo, True, 0),
        ]
        for name, path, allowed, status in cases:
            with self.subTest(name):
                if os.path.exists(os.path.join(self.state, "calls")):
                    os.remove(os.path.join(self.state, "calls"))
                if allowed:
                    open(os.path.join(self.state, "sudo-allowed"), "w").close()
                r = subprocess.run(["/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                    os.path.join(no_sudo, "bash"), os.path.join(self.scripts, "install-deps"),
                                    "--product"],
                                   env={"PATH": path, "STATE": self.state}, capture_output=True, text=True,
                                   timeout=RUN_LIMIT)
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                self.assertEqual(self.calls("apt-get"), [])
                if allowed:
                    self.assertEqual(self.calls("sudo"), ["sudo -v", "sudo " + command])
                else:
                    self.assertIn("needs root", r.stderr)
                    self.assertIn("su -c '%s'" % command, r.stderr)
                    self.assertIn("\n    %s\n" % command, r.stderr)

    def test_install_machine_names_the_command_for_root(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run as another user")
        script = os.path.join(self.scripts, "install-machine")
        r = subprocess.run(["/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", script,
                            "--bin", "/nowhere"], env={"PATH": "/usr/bin:/bin"}, capture_output=True, text=True,
                           timeout=RUN_LIMIT)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("must run as root: sudo %s --bin /nowhere (or from a root shell" % script, r.stderr)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    CHECKOUT = os.path.abspath(sys.argv.pop(1))
    unittest.main()
