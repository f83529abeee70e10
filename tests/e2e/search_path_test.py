#!/usr/bin/python3
"""What setup ships loads its libraries only from its own folder, and finds them there:
every ELF file below FOLDER has no library search path (RPATH or RUNPATH) other than
"$ORIGIN", and every library that a file of FOLDER names (its NEEDED entries, and the
names it loads at run time: "lib<name>.so" or the product's "<name>.dll") lies in FOLDER,
unless the system's library cache has it or it is an outside library that the product
uses only when it is there (NOT_SHIPPED).

    search_path_test.py FOLDER

Exit status 0 passed, 1 failed (each offending file and entry on stderr). readelf
(binutils) and ldconfig read the files, independently of the build's own tools.
"""
import os
import re
import subprocess
import sys

ENTRY = re.compile(r"\((RPATH|RUNPATH)\)\s+Library (?:rpath|runpath): \[(.*)\]")
NEEDED = re.compile(r"\(NEEDED\)\s+Shared library: \[(.*)\]")
# A library name that ends a string of the file: the names that a program passes to the
# loader, directly or through the product's file-name mapping ("Kvlsp.dll"). The end of
# a string only: the linker lets a name share the bytes of a longer string it ends.
LIBRARY_NAME = re.compile(rb"(?:lib[A-Za-z0-9_+.-]+\.so(?:\.[0-9]+)*|[A-Za-z][A-Za-z0-9_+.-]*\.[dD][lL][lL])\Z")
NAME_END = re.compile(rb"\.(?:[dD][lL][lL]|so(?:\.[0-9]+)*)\0")
NAME_BYTES = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_+.-")
# Names that setup ships no file for: outside libraries that the product loads only when
# they are there, and names in texts of the toolchain's runtimes.
NOT_SHIPPED = {
    "libkvputils.so": "the outside utility library of the user interface",
    "libsporder.so": "the provider-order library, wanted only when libkvws2.so lacks the call",
    "libmydt_dll.so": "the debug-trace library, bound when a developer puts it beside the provider",
    "libasan.so": "a message of the address sanitizer's runtime, linked into sanitizer builds",
}


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def dynamic(path):
    return subprocess.run(["readelf", "-d", "-W", path], capture_output=True, text=True, check=True).stdout


def search_paths(path):
    """(kind, directory) for every directory of the file's RPATH and RUNPATH."""
    return [(m.group(1), d) for m in ENTRY.finditer(dynamic(path)) for d in m.group(2).split(":")]


def elf_files(folder):
    for root, _, files in os.walk(folder):
        for name in sorted(files):
            path = os.path.join(root, name)
            if not os.path.islink(path) and os.path.isfile(path) and is_elf(path):
                yield path


def offenders(folder):
    """(file, kind, directory) of every entry other than $ORIGIN; the ELF files seen."""
    found, seen = [], 0
    for path in elf_files(folder):
        seen += 1
        found += [(path, kind, d) for kind, d in search_paths(path) if d != "$ORIGIN"]
    return found, seen


def library_file(name):
    """The file a name stands for: "<name>.dll" is "lib<name>.so"."""
    return "lib%s.so" % name[:-4] if name.lower().endswith(".dll") else name


def named_libraries(path):
    """Every library the file names: its NEEDED entries and its strings that are names."""
    names = set(NEEDED.findall(dynamic(path)))
    with open(path, "rb") as f:
        data = f.read()
    # From each string end that looks like a library's back to the start of the name.
    for end in NAME_END.finditer(data):
        start = end.start()
        while start > 0 and end.start() - start < 256 and data[start - 1] in NAME_BYTES:
            start -= 1
        found = LIBRARY_NAME.search(data[start:end.end() - 1])
        if found:
            names.add(found.group().decode())
    return names


def system_libraries():
    out = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True, check=True).stdout
    return {line.split()[0] for line in out.splitlines()[1:] if line.strip()}


def missing_libraries(folder):
    """(file, name) of every library a file of the folder names that is not where it
    would be loaded from."""
    here = {n.lower() for n in os.listdir(folder)}
    system = {n.lower() for n in system_libraries()}
    missing = []
    for path in elf_files(folder):
        for name in sorted(named_libraries(path)):
            file = library_file(name).lower()
            if file not in here and file not in system and file not in NOT_SHIPPED:
                missing.append((path, name))
    return missing


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    folder = sys.argv[1]
    found, seen = offenders(folder)
    for path, kind, d in found:
        print("%s: %s entry %s" % (path, kind, d), file=sys.stderr)
    if seen == 0:
        print("no ELF file below %s" % folder, file=sys.stderr)
        return 1
    missing = missing_libraries(folder)
    for path, name in missing:
        print("%s: names the library %s, which %s lacks" % (path, name, folder), file=sys.stderr)
    print("%d ELF files, every search path $ORIGIN alone, %s" %
          (seen, "libraries missing" if missing else "every library they name at hand"))
    return 1 if found or missing else 0


if __name__ == "__main__":
    sys.exit(main())
