#!/usr/bin/python3
"""kvreg against the registry store: every verb, the exit statuses (0 done, 1 missing,
2 usage), and a write the caller may not make (run as an unprivileged user when root).

Usage: kvreg_test.py BUILD_DIR"""
import os
import subprocess
import sys
import tempfile
import unittest

KVREG = None
KEY = "SOFTWARE\\tolvenmarkgate_accel\\Av"


class Kvreg(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory(prefix="kv-kvreg-")
        os.chmod(self.work.name, 0o755)
        self.env = dict(os.environ, KV_ROOT=self.work.name)

    def tearDown(self):
        self.work.cleanup()

    def run_kvreg(self, *args, user=None):
        command = [KVREG] + list(args)
        if user is not None:
            command = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"] + command
        return subprocess.run(command, env=self.env, capture_output=True, text=True, timeout=30)

    def test_verbs_and_statuses(self):
        cases = [
            # (arguments, status, text on stdout or None, text on stderr or None)
            (["get", "HKLM", KEY], 1, None, "no such key or value"),
            (["set", "HKLM", KEY, "POP3", "dword", "1"], 0, None, None),
            (["set", "HKLM", KEY, "Name", "sz", "with blanks and \\ backslash"], 0, None, None),
            (["set", "hkey_local_machine", KEY, "Blob", "binary", "00ff10"], 0, None, None),
            (["set", "HKLM", KEY, "Big", "dword", "0xffffffff"], 0, None, None),
            (["get", "HKLM", KEY, "pop3"], 0, "    POP3    REG_DWORD    0x1\n", None),
            (["get", "HKLM", KEY, "Name"], 0, "    Name    REG_SZ    with blanks and \\ backslash\n", None),
            (["get", "HKLM", KEY, "Blob"], 0, "    Blob    REG_BINARY    00FF10\n", None),
            (["get", "HKLM", KEY], 0, "    POP3    REG_DWORD    0x1\n    Name    REG_SZ    with blanks and \\ "
             "backslash\n    Blob    REG_BINARY    00FF10\n    Big    REG_DWORD    0xffffffff\n", None),
            (["list", "HKLM", "SOFTWARE\\tolvenmarkgate_accel"], 0, "SOFTWARE\\tolvenmarkgate_accel\\Av\n", None),
            (["get", "HKCU", KEY], 1, None, "no such key or value"),
            (["get", "HKLM", KEY, "Nothing"], 1, None, "Nothing: no such key or value"),
            (["delete", "HKLM", KEY, "Name"], 0, None, None),
            (["get", "HKLM", KEY, "Name"], 1, None, None),
            (["delete", "HKLM", KEY, "Name"], 1, None, "no such key or value"),
            (["set", "HKLM", KEY, "X", "dword", "-1"], 2, None, "no 32-bit number"),
            (["set", "HKLM", KEY, "X", "dword", "4294967296"], 2, None, "no 32-bit number"),
            (["set", "HKLM", KEY, "X", "binary", "0g"], 2, None, "not hexadecimal"),
            (["set", "HKLM", KEY, "X", "qword", "1"], 2, None, "usage"),
            (["set", "HKCR", KEY, "X", "sz", "a"], 2, None, "usage"),
            (["get", "HKLM"], 2, None, "usage"),
            (["frob", "HKLM", KEY], 2, None, "usage"),
            (["delete", "HKLM", ""], 2, None, "usage"),
            (["delete", "HKLM", KEY], 0, None, None),
            (["list", "HKLM", KEY], 1, None, "no such key or value"),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                r = self.run_kvreg(*args)
                self.assertEqual(r.returncode, status, r.stderr)
                if out is not None:
                    self.assertEqual(r.stdout, out)
                if err is not None:
                    self.assertIn(err, r.stderr)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run a second, unprivileged user")
    def test_a_write_the_caller_may_not_make_says_why(self):
        self.assertEqual(self.run_kvreg("set", "HKLM", KEY, "POP3", "dword", "1").returncode, 0)
        machine = os.path.join(self.work.name, "machine")
        os.chmod(machine, 0o755)
        for name in os.listdir(machine):
            os.chmod(os.path.join(machine, name), 0o644)
        nobody = 65534
        r = self.run_kvreg("set", "HKLM", KEY, "POP3", "dword", "0", user=nobody)
        self.assertEqual(r.returncode, 1)
        self.assertIn("kvreg: set: POP3: ", r.stderr)
        self.assertRegex(r.stderr, "(?i)permission|denied|read-only|cannot")
        # Reading is still allowed, and the value is unchanged.
        r = self.run_kvreg("get", "HKLM", KEY, "POP3", user=nobody)
        self.assertEqual((r.returncode, r.stdout), (0, "    POP3    REG_DWORD    0x1\n"), r.stderr)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    KVREG = os.path.join(os.path.abspath(sys.argv.pop(1)), "bin", "kvreg")
    unittest.main()
