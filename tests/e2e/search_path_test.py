#!/usr/bin/python3
"""What setup ships loads its libraries only from its own folder: every ELF file below
FOLDER has no library search path (RPATH or RUNPATH) other than "$ORIGIN".

    search_path_test.py FOLDER

Exit status 0 passed, 1 failed (each offending file and entry on stderr). readelf
(binutils) reads the files, independently of the build's own tools.
"""
import os
import re
import subprocess
import sys

ENTRY = re.compile(r"\((RPATH|RUNPATH)\)\s+Library (?:rpath|runpath): \[(.*)\]")


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def search_paths(path):
    """(kind, directory) for every directory of the file's RPATH and RUNPATH."""
    out = subprocess.run(["readelf", "-d", "-W", path], capture_output=True, text=True, check=True).stdout
    return [(m.group(1), d) for m in ENTRY.finditer(out) for d in m.group(2).split(":")]


def offenders(folder):
    """(file, kind, directory) of every entry other than $ORIGIN; the ELF files seen."""
    found, seen = [], 0
    for root, _, files in os.walk(folder):
        for name in sorted(files):
            path = os.path.join(root, name)
            if os.path.islink(path) or not os.path.isfile(path) or not is_elf(path):
                continue
            seen += 1
            found += [(path, kind, d) for kind, d in search_paths(path) if d != "$ORIGIN"]
    return found, seen


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    found, seen = offenders(sys.argv[1])
    for path, kind, d in found:
        print("%s: %s entry %s" % (path, kind, d), file=sys.stderr)
    if seen == 0:
        print("no ELF file below %s" % sys.argv[1], file=sys.stderr)
        return 1
    print("%d ELF files, every search path $ORIGIN alone" % seen)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
