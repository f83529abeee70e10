#!/usr/bin/env python3
"""Idle cost of running programs, measured side by side over the same seconds: wake-ups
a second (context switches of every thread of the program's processes), CPU
milliseconds a minute, resident memory (VmRSS, and the proportional share Pss).

  measure.py SECONDS NAME=PID [NAME=PID ...]      (the children of each PID count too)
"""
import os
import sys
import time


def tree(pid):
    """pid and its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, ValueError, IndexError):
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo += children.get(p, [])
    return out


def sample(pid):
    """(context switches, CPU ticks, VmRSS kB, Pss kB) of a process tree."""
    switches = ticks = rss = pss = 0
    for p in tree(pid):
        try:
            with open("/proc/%d/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks += int(fields[11]) + int(fields[12])
            for task in os.listdir("/proc/%d/task" % p):
                with open("/proc/%d/task/%s/status" % (p, task)) as f:
                    for line in f:
                        if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                            switches += int(line.split()[1])
            with open("/proc/%d/status" % p) as f:
                rss += next(int(l.split()[1]) for l in f if l.startswith("VmRSS"))
            with open("/proc/%d/smaps_rollup" % p) as f:
                pss += next(int(l.split()[1]) for l in f if l.startswith("Pss:"))
        except (OSError, StopIteration, ValueError):
            pass
    return switches, ticks, rss, pss


def main(argv):
    if len(argv) < 3:
        sys.exit(__doc__)
    seconds = float(argv[1])
    programs = [(a.split("=", 1)[0], int(a.split("=", 1)[1])) for a in argv[2:]]
    hz = os.sysconf("SC_CLK_TCK")
    before = {name: sample(pid) for name, pid in programs}
    start = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - start
    print("| idle %.0f s | wake-ups/s | CPU ms/min | resident |" % seconds)
    print("|---|---|---|---|")
    for name, pid in programs:
        after = sample(pid)
        wakeups = (after[0] - before[name][0]) / elapsed
        cpu = (after[1] - before[name][1]) * 1000.0 / hz * 60.0 / elapsed
        print("| %s | %.2f | %.0f | %.1f MB (Pss %.1f MB) |" % (name, wakeups, cpu, after[2] / 1024.0,
                                                                 after[3] / 1024.0))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
