#!/usr/bin/python3
"""Every compile of the product's code in a build takes the build's own optimisation.

usage: product_optimisation_test.py BUILD SOURCE_DIR C_FLAGS CXX_FLAGS [EXEMPT_TARGET...]

Reads BUILD/compile_commands.json. The product's code is every source outside
SOURCE_DIR/tests/ and every unity unit outside BUILD/tests/, wherever it is compiled:
into the product's libraries and programs or into a test program. Its last -O option
must be the last one of the build's flags for its language (C_FLAGS, CXX_FLAGS: the
build type's flags after the general ones), or -O0 when they have none, so that the
tests of a release build run the code as it ships. EXEMPT_TARGET names targets whose
sources the build compiles otherwise on purpose.
"""
import json
import os
import shlex
import sys


def last_optimisation(words):
    level = "-O0"
    for w in words:
        if w.startswith("-O"):
            level = w
    return level


def main():
    build, source_dir, c_flags, cxx_flags, *exempt = sys.argv[1:]
    build = os.path.realpath(build)
    source_dir = os.path.realpath(source_dir)
    exempt = ["/%s.dir/" % t for t in exempt]
    expected = {"c": last_optimisation(c_flags.split()), "cxx": last_optimisation(cxx_flags.split())}
    tests_src = os.path.join(source_dir, "tests") + os.sep
    tests_bin = os.path.join(build, "tests") + os.sep
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    checked = 0
    wrong = []
    for e in entries:
        path = os.path.realpath(os.path.join(e["directory"], e["file"]))
        if path.startswith(tests_src) or path.startswith(tests_bin):
            continue
        if not path.startswith(source_dir + os.sep) and not path.startswith(build + os.sep):
            continue
        words = e["arguments"] if "arguments" in e else shlex.split(e["command"])
        output = words[words.index("-o") + 1] if "-o" in words[:-1] else ""
        if any(t in "/" + output for t in exempt):
            continue
        language = "c" if path.endswith(".c") else "cxx"
        got = last_optimisation(words)
        checked += 1
        if got != expected[language]:
            wrong.append(f"{os.path.relpath(path, source_dir)}: {got}, the build's is {expected[language]}")
    if checked == 0:
        print("no compile of the product's code found in compile_commands.json", file=sys.stderr)
        return 1
    if wrong:
        print(f"{len(wrong)} of {checked} compiles of the product's code are not at the build's optimisation:",
              file=sys.stderr)
        for w in sorted(set(wrong)):
            print("  " + w, file=sys.stderr)
        return 1
    print(f"{checked} compiles of the product's code at the build's optimisation "
          f"(C {expected['c']}, C++ {expected['cxx']})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
