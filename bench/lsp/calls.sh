#!/usr/bin/env bash
# Per-call cost: the same client (bench/lsp/CallCost.cpp) with and without libkvws2.so
# preloaded, in one run, with the provider's catalog for TCP and UDP over IPv4 and IPv6,
# the parental-control store as setup writes it and a spyware database of 20 000 entries
# that lists none of the programs. Prints microseconds per call and the ratio; the runs
# with and without the preload take turns, and each side's figure is its best, so that a
# busy machine weighs on both alike.
#   connect to 127.0.0.1 (the rules step aside for loopback at once)
#   connect to 127.1.x.y (neither loopback nor on lo's subnet: every rule decides)
#   connect to ::1
#   64-byte sends on one TCP connection, 64-byte UDP datagrams
#   connect of a copy named "firefox" to 127.1.x.y:11523 (redirected to the proxy)
#
# Usage: bench/lsp/calls.sh [build folder, a Release build with KV_BENCH=ON] [count]
# Needs /usr/bin/python3. Everything on loopback; every run has a time limit.
# The whole run keeps to one processor (KV_CALLS_CPUS, by default the last): a send then
# costs the same whichever processor the sink would have woken on, which otherwise moves
# single sends by half their cost from run to run, with and without the preload alike.
set -euo pipefail
if [ -z "${KV_CALLS_PINNED:-}" ] && command -v taskset > /dev/null; then
  KV_CALLS_PINNED=1 exec taskset -c "${KV_CALLS_CPUS:-$(( $(nproc) - 1 ))}" "$0" "$@"
fi
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
count=${2:-20000}
calls="$build/bin/kvbench_calls"
. "$here/common.sh"
need "$calls"  # built with -DKV_BENCH=ON
provider_root kvbench-calls
mkdir -p "$KV_ROOT/data"
/usr/bin/python3 - "$KV_ROOT/data/db.def" <<'PY'
import sys
recs = ["-version-|1", "-exclusions-|", "-ignore-|"] + ["Spy%d|spyware_program_%d.exe" % (i, i) for i in range(20000)]
text = "".join(r + "||\r\n" for r in recs).encode()
open(sys.argv[1], "wb").write(bytes(((b & 0x0F) << 4) | (b >> 4) for b in text))
PY

"$build/bin/KvClient" -ok > "$work/kvclient.out" 2>&1 &
pids+=($!)
origin=127.1.$((RANDOM % 250 + 2)).$((RANDOM % 250 + 2))
serve() {  # NAME ADDRESS: a sink there, its port in $work/port.NAME
  "$calls" serve "$2" "$work/port.$1" &
  pids+=($!)
  for i in $(seq 100); do [ -s "$work/port.$1" ] && break; sleep 0.05; done
}
serve local 127.0.0.1
serve origin "$origin"
serve six ::1
p_local=$(cat "$work/port.local") p_origin=$(cat "$work/port.origin") p_six=$(cat "$work/port.six")
# The web rule's port, for the redirected connect.
file="$work/port.web"
/usr/bin/python3 -c '
import socket, sys, threading
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], 11523)); s.listen(1024); open(sys.argv[2], "w").write("11523")
while True:
    c, _ = s.accept(); c.close()' "$origin" "$file" &
pids+=($!)
for i in $(seq 100); do [ -s "$file" ] && curl -s -o /dev/null "http://127.0.0.1:$KV_PROXY_PORT/" && break; sleep 0.05; done
mkdir -p "$work/bin"
cp "$calls" "$work/bin/firefox"

run() {  # PRELOAD(0/1) PROGRAM ARGS...: microseconds per call
  local with=$1; shift
  if [ "$with" = 1 ]; then LD_PRELOAD=$preload timeout 300 "$@"; else timeout 300 "$@"; fi
}
# report NAME "WALL CPU" "WALL CPU": the direct figures, then the preloaded ones.
report() {
  set -- "$1" $2 $3
  printf '%-46s %8s %8s %6s   %8s %8s %6s\n' "$1" "$2" "$4" "$(ratio "$4" "$2")" "$3" "$5" "$(ratio "$5" "$3")"
}
best() {  # "WALL CPU" "WALL CPU": the smaller of each
  awk -v a="$1" -v b="$2" 'BEGIN { split(a, x, " "); if (b == "") { print a; exit } split(b, y, " ");
    printf "%s %s\n", (x[1] + 0 < y[1] + 0 ? x[1] : y[1]), (x[2] + 0 < y[2] + 0 ? x[2] : y[2]) }'
}
row() {  # NAME PROGRAM ARGS...: the two runs taken turn about, the best of each
  local name=$1; shift
  run 1 "$@" > /dev/null  # warms the provider's caches and the page cache
  local a="" b=""
  for i in 1 2 3; do
    a=$(best "$(run 0 "$@")" "$a")
    b=$(best "$(run 1 "$@")" "$b")
  done
  report "$name" "$a" "$b"
}

printf '%-46s %8s %8s %6s   %8s %8s %6s\n' "microseconds per call" "elapsed" "" "" "CPU" "" ""
printf '%-46s %8s %8s %6s   %8s %8s %6s\n' "" "direct" "preload" "ratio" "direct" "preload" "ratio"
row "connect 127.0.0.1" "$calls" connect 127.0.0.1 "$p_local" "$count"
row "connect $origin (every rule decides)" "$calls" connect "$origin" "$p_origin" "$count"
row "connect ::1" "$calls" connect ::1 "$p_six" "$count"
row "send 64 bytes" "$calls" send "$origin" "$p_origin" $((count * 10)) 64
row "sendto 64 bytes (UDP)" "$calls" sendto "$origin" "$p_origin" $((count * 10)) 64
a=$(run 0 "$calls" connect "$origin" 11523 "$count")
b=$(run 1 "$work/bin/firefox" connect "$origin" 11523 "$count")
report "connect of \"firefox\" (redirected to the proxy)" "$a" "$b"
echo "(each figure the best of three runs taken turn about, each the best of twelve short rounds; CPU: user and system time of the client)"
