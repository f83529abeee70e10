#!/usr/bin/python3
"""A build tree installed where it lies, as the README shows a developer, and its
uninstall: `bin/KvUi /RegServer /INSTALL` registers a copy of the build's bin/ and lib/
in a scratch folder; the Uninstall entry's command then takes back the registration
(the catalog, the Run value, the Uninstall entry, the installation's values) without a
restart question and leaves every file of the tree as it was. Setup's install of the
bundle next to it still loses its program folder to the uninstall.

    in_place_install_test.py BUILD

Run as an unprivileged user: the test's own, or nobody when the test runs as root.
Exit status 0 passed, 1 failed (the reason on stderr).
"""
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile

from install_e2e_test import PEER_WAIT, PRODUCT, PRODUCT_KEY, RUN_KEY, UNINSTALL_KEY, free_port, wait_until

NOBODY = 65534
# The uninstall's question and its result; a restart question (1125) would be
# unexpected and end the run.
UNINSTALL_ANSWERS = "1109 yes\n1123 ok\n"


class Failed(Exception):
    pass


def check(cond, what, detail=""):
    if not cond:
        raise Failed(what + (": " + detail if detail else ""))
    print("ok:", what, flush=True)


def tree_state(folder):
    """Relative path -> (mode, size, digest) of everything below the folder."""
    state = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            st = os.lstat(path)
            digest = None
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
            state[os.path.relpath(path, folder)] = (st.st_mode, st.st_size, digest)
    return state


class Run:
    def __init__(self, build, scratch):
        self.build, self.scratch = build, scratch
        self.uid = NOBODY if os.geteuid() == 0 else os.geteuid()
        self.kvroot = os.path.join(scratch, "root")
        self.home = os.path.join(scratch, "home")
        self.answers = os.path.join(scratch, "answers.txt")
        self.proxy_port, self.pass_port = free_port(), free_port()

    def env(self):
        env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": self.home, "KV_ROOT": self.kvroot,
               "TMPDIR": os.path.join(self.scratch, "tmp"), "QT_QPA_PLATFORM": "offscreen",
               "KV_PROMPT_ANSWERS": self.answers, "KV_PROXY_PORT": str(self.proxy_port),
               "KV_PASSTHROUGH_PORT": str(self.pass_port), "KV_CONFIG_URL": "http://127.0.0.1:1/cfg.html"}
        for name in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        return env

    def run(self, argv, answers="", timeout=300):
        with open(self.answers, "w") as f:
            f.write(answers)
        if os.geteuid() != self.uid:
            argv = ["setpriv", "--reuid=%d" % self.uid, "--regid=%d" % self.uid, "--clear-groups"] + argv
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            # Output through files: what the program leaves running keeps them open.
            p = subprocess.run(argv, env=self.env(), cwd=self.scratch, stdout=out, stderr=err, timeout=timeout)
            out.seek(0)
            err.seek(0)
            return p.returncode, out.read().decode("utf-8", "replace"), err.read().decode("utf-8", "replace")

    def tool(self, *args):
        return self.run([os.path.join(self.build, "bin", args[0])] + list(args[1:]))

    def reg_value(self, key, name):
        rc, out, _ = self.tool("kvreg", "get", "HKLM", key, name)
        return out.split("    ")[-1].strip() if rc == 0 else None

    def catalog(self):
        rc, out, err = self.tool("kvcatalog", "list")
        return out + err

    def processes(self, folder):
        """Ids of the processes that run a program below the folder."""
        found = []
        for pid in os.listdir("/proc"):
            try:
                if pid.isdigit() and os.readlink("/proc/%s/exe" % pid).startswith(folder + os.sep):
                    found.append(int(pid))
            except OSError:
                pass
        return found

    def uninstall(self, folder):
        """The Uninstall entry's command, as the user runs it."""
        command = self.reg_value(UNINSTALL_KEY, "UninstallString") or ""
        check(command.startswith(os.path.join(folder, "KvUi") + " "),
              "the Uninstall entry names the KvUi of %s: %s" % (folder, command))
        rc, out, err = self.run(command.split(" "), UNINSTALL_ANSWERS)
        check(rc == 0, "the Uninstall entry's command ends well, without a restart question",
              "exit %d: %s" % (rc, err[-2000:]))
        check(wait_until(lambda: not self.processes(folder), PEER_WAIT),
              "no program of %s runs after the uninstall: %s" % (folder, self.processes(folder)))
        check(self.reg_value(RUN_KEY, "KvClient.exe") is None, "the Run value is gone")
        check(self.reg_value(UNINSTALL_KEY, "UninstallString") is None, "the Uninstall entry is gone")
        check(self.reg_value(PRODUCT_KEY, "InstallDirectory") is None, "InstallDirectory is gone")
        check("no catalog is stored" in self.catalog(), "no catalog is left naming a library")


def copy_build_tree(build, tree):
    """The build's programs, product libraries and help pages, laid out as in the build."""
    os.makedirs(os.path.join(tree, "bin"))
    os.makedirs(os.path.join(tree, "lib"))
    for name in ("KvUi", "KvClient"):
        shutil.copy2(os.path.join(build, "bin", name), os.path.join(tree, "bin", name))
    shutil.copytree(os.path.join(build, "bin", "help"), os.path.join(tree, "bin", "help"))
    for name in os.listdir(os.path.join(build, "lib")):
        if name.endswith(".so"):
            shutil.copy2(os.path.join(build, "lib", name), os.path.join(tree, "lib", name))


def scenario(r):
    tree = os.path.join(r.scratch, "tree")
    copy_build_tree(r.build, tree)
    for d in (r.kvroot, r.home, os.path.join(r.scratch, "tmp"), os.path.join(r.scratch, "programs")):
        os.makedirs(d)
    for root, dirs, files in os.walk(r.scratch):
        for name in dirs + files:
            os.lchown(os.path.join(root, name), r.uid, r.uid)
    os.chown(r.scratch, r.uid, r.uid)
    check(r.tool("kvinitstore")[0] == 0, "kvinitstore makes the store")
    before = tree_state(tree)
    bin_dir = os.path.join(tree, "bin")

    # The build tree, registered where it lies.
    rc, out, err = r.run([os.path.join(bin_dir, "KvUi"), "/RegServer", "/INSTALL", "/SILENT"])
    check(rc == 0, "bin/KvUi /RegServer /INSTALL installs the tree in place", "exit %d: %s" % (rc, err[-2000:]))
    check(r.reg_value(PRODUCT_KEY, "InstallDirectory") == bin_dir, "InstallDirectory names the tree's bin/")
    check((r.reg_value(RUN_KEY, "KvClient.exe") or "").startswith(os.path.join(bin_dir, "KvUi")),
          "the Run value starts the tree's KvUi")
    check(os.path.join(tree, "lib", "libKvlsp.so") in r.catalog(), "the catalog names the tree's provider")
    r.uninstall(bin_dir)
    after = tree_state(tree)
    changed = sorted(p for p in set(before) | set(after) if before.get(p) != after.get(p))
    check(not changed, "every file of the tree stays as it was", "changed: %s" % changed)

    # Setup's install of the bundle: its folder goes with the uninstall.
    programs = os.path.join(r.scratch, "programs")
    check(r.tool("kvreg", "set", "HKLM", "Software\\Microsoft\\Windows\\CurrentVersion", "ProgramFilesDir", "sz",
                 programs)[0] == 0, "the folder for programs is set")
    rc, out, err = r.run([os.path.join(r.build, "bin", "KvrSetup"), "-s", os.path.join(r.build, "setup-bundle")])
    check(rc == 0, "KvrSetup installs the bundle", "exit %d: %s" % (rc, err[-2000:]))
    target = os.path.join(programs, PRODUCT)
    check(os.path.isfile(os.path.join(target, "libKvrlnDownloadDialog.so")), "setup installs the add-in's dialog")
    r.uninstall(target)
    check(not os.path.exists(target) or not os.listdir(target),
          "setup's program folder is empty: %s" % (os.listdir(target) if os.path.exists(target) else "gone"))
    check(tree_state(tree) == before, "the tree is still as it was")


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    build = os.path.abspath(sys.argv[1])
    scratch = tempfile.mkdtemp(prefix="kv-in-place-")
    r = Run(build, scratch)
    try:
        scenario(r)
        return 0
    except Failed as f:
        print("FAILED:", f, file=sys.stderr, flush=True)
        return 1
    finally:
        for pid in r.processes(scratch):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
