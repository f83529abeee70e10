#!/usr/bin/env bash
# Start-up cost of the preload: whole programs started with and without libkvws2.so
# preloaded (the provider in the catalog for TCP and UDP over IPv4 and IPv6, the
# parental-control store as setup writes it), in one run, taken turn about:
#   /bin/true                   (a program that never makes a socket)
#   curl of a 100-byte page      (one socket, one connect, one request to an nginx origin)
#   wget of the same page        (another program that makes one socket)
# Prints, per program, milliseconds per run (elapsed, and CPU of the program: user and
# system time), the ratio to the direct run and what the preload adds to each (on a busy
# machine the elapsed times mostly measure the wait for a processor; the CPU times less so).
#
# Usage: bench/lsp/startup.sh [build folder, a Release build] [runs per round]
#   B_OTHER=<another build, e.g. before a change> adds its rows to the same run; several
#   builds, separated by ':', add a row each (in that order).
# Needs nginx, curl, wget and /usr/bin/python3. Everything on loopback.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-100}
. "$here/common.sh"
for p in nginx curl wget /usr/bin/python3; do command -v $p >/dev/null || { echo "missing: $p" >&2; exit 2; }; done
provider_root kvbench-startup
# Each other build gets a root of its own, its catalog naming its own libraries.
others=()
if [ -n "${B_OTHER:-}" ]; then
  IFS=: read -r -a builds <<< "$B_OTHER"
  for i in "${!builds[@]}"; do
    other=$(cd "${builds[$i]}" && pwd)
    need "$other/lib/libkvws2.so" "$other/lib/libKvlsp.so" "$other/bin/kvcatalog" "$other/bin/kvinitstore"
    KV_ROOT=$work/root-other$i "$other/bin/kvcatalog" install "$other/lib/libKvlsp.so"
    KV_ROOT=$work/root-other$i "$other/bin/kvinitstore" > /dev/null
    others+=("$other/lib/libkvws2.so" "$work/root-other$i")
  done
fi

mkdir -p "$work/www"
printf 'x%.0s' $(seq 100) > "$work/www/small"
port=$(free_port)
start_nginx "127.0.0.1:$port"
for i in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/small" && break; sleep 0.1; done

# Each round runs every configuration `runs` times, one after the other; the rounds repeat,
# and each configuration's figure is its median round, so that a busy machine weighs on
# all alike.
/usr/bin/python3 - "$runs" "$port" "$preload" "$KV_ROOT" ${others[@]+"${others[@]}"} <<'PY'
import os, statistics, sys, time
runs, port, preload, root = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
others = sys.argv[5:]
url = "http://127.0.0.1:%s/small" % port
programs = [("/bin/true", ["/bin/true"]),
            ("curl", ["curl", "-s", "-o", "/dev/null", url]),
            ("wget", ["wget", "-q", "-O", "/dev/null", "--no-config", url])]
configs = [("direct", None), ("preloaded", (preload, root))]
for i in range(0, len(others), 2):
    configs.append(("preloaded (other%s)" % ("" if len(others) == 2 else " %d" % (i // 2 + 1)), (others[i], others[i + 1])))
devnull = os.open(os.devnull, os.O_RDWR)

def one(argv, lib):
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    if lib:
        env["LD_PRELOAD"], env["KV_ROOT"] = lib
    t = time.perf_counter()
    pid = os.posix_spawnp(argv[0], argv, env, file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1),
                                                          (os.POSIX_SPAWN_DUP2, devnull, 2)])
    _, status, usage = os.wait4(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("%s failed: %s" % (argv[0], status))
    return time.perf_counter() - t, usage.ru_utime + usage.ru_stime

rounds = 7
print("%-10s %-20s %12s %12s %8s %10s %10s" % ("program", "", "elapsed ms", "CPU ms", "ratio", "added ms", "added CPU"))
for name, argv in programs:
    for _, lib in configs:
        one(argv, lib)  # warms the page cache
    figures = {c: ([], []) for c, _ in configs}
    for _ in range(rounds):
        for c, lib in configs:
            wall = cpu = 0.0
            for _ in range(runs):
                w, u = one(argv, lib)
                wall += w
                cpu += u
            figures[c][0].append(wall * 1000 / runs)
            figures[c][1].append(cpu * 1000 / runs)
    base_wall = statistics.median(figures["direct"][0])
    base_cpu = statistics.median(figures["direct"][1])
    for c, _ in configs:
        wall, cpu = statistics.median(figures[c][0]), statistics.median(figures[c][1])
        print("%-10s %-20s %12.3f %12.3f %8.2f %10.3f %10.3f" % (name, c, wall, cpu, wall / base_wall, wall - base_wall,
                                                              cpu - base_cpu))
print("(%d rounds of %d runs of each; medians of the rounds; CPU: user and system time of the program)" % (rounds, runs))
PY
