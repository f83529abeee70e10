#!/usr/bin/env bash
# One browser, small objects: the proxy's own cost per request. A 1 KB object fetched
# from nginx on one connection with a browser's User-Agent, through KvClient with its
# log on (as ./run.sh starts it), privoxy (Debian's configuration: its actions and
# filters), tinyproxy and squid (when installed), in one run. Each measurement is
# repeated (the proxies taking turns) and the medians printed: requests per second,
# CPU time per request (user + system, all threads), and the system calls per request
# of a separate pass under strace (which slows the proxy: its rate is not shown).
#
# KV_BENCH_BEFORE=<another build's KvClient> adds its row ("before") to the same run.
# Usage: bench/relay/browser.sh [path/to/KvClient] [seconds per run] [repeats]
# KV_BENCH_PEERS (default "privoxy tinyproxy squid") chooses the peers; KV_BENCH_LOG
# (default on) is KvClient's log switch.
# Needs nginx, wrk, strace, privoxy and tinyproxy (scripts/deps/relay.txt, bench.txt).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
kvclient=${1:-$root/build/bin/KvClient}
secs=${2:-3}
repeats=${3:-3}
peers=${KV_BENCH_PEERS:-privoxy tinyproxy squid}
agent='Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0'
for p in nginx wrk strace; do command -v $p >/dev/null || { echo "missing: $p" >&2; exit 2; }; done
[ -x "$kvclient" ] || { echo "missing: $kvclient" >&2; exit 2; }
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

work=$(mktemp -d /tmp/kvbench-browser.XXXXXX)
chmod 755 "$work"
source "$here/peers.sh"
trap peers_cleanup EXIT

start_nginx 1024
start_kvclient "${KV_BENCH_LOG:-on}"
names=(KvClient)
start_before "${KV_BENCH_LOG:-on}" && names+=(before)
# KV_BENCH_NOLOG=1 adds KvClient with its log off ("nolog"): what the log costs.
if [ -n "${KV_BENCH_NOLOG:-}" ]; then start_kvclient off nolog && names+=(nolog); fi
for p in $peers; do
  if command -v "$p" >/dev/null || [ -x "/usr/sbin/$p" ]; then "start_$p" && names+=("$p"); else echo "($p is not installed: no row)"; fi
done

cat > "$work/browser.lua" <<LUA
wrk.path = "http://127.0.0.1:$np/small.bin"
wrk.headers["Host"] = "127.0.0.1:$np"
wrk.headers["User-Agent"] = "$agent"
wrk.headers["Accept"] = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"
done = function(summary, latency, requests)
  io.write(string.format("RESULT %.1f %d\n", summary.requests / (summary.duration / 1e6), summary.requests))
end
LUA

# requests/s and CPU µs per request of one run through a proxy.
measure() {  # name
  local port=${port_of[$1]} pid=${pid_of[$1]} before after
  before=$(cpu_ticks "$pid")
  wrk -t1 -c1 -d"${secs}s" -s "$work/browser.lua" "http://127.0.0.1:$port/" 2>/dev/null > "$work/wrk.out" || true
  after=$(cpu_ticks "$pid")
  awk -v t=$((after - before)) -v hz="$hz" '/^RESULT/ { printf "%s %.1f\n", $2, ($3 > 0 ? t / hz * 1e6 / $3 : 0) }' "$work/wrk.out"
}
# System calls per request: strace counts every thread's calls while wrk runs.
syscalls() {  # name
  local port=${port_of[$1]} pid=${pid_of[$1]} sp
  strace -f -c -o "$work/strace.$1" -p "$pid" 2>/dev/null & sp=$!
  sleep 0.5
  wrk -t1 -c1 -d2s -s "$work/browser.lua" "http://127.0.0.1:$port/" 2>/dev/null > "$work/wrk.strace" || true
  sleep 0.2
  kill -INT "$sp" 2>/dev/null || true
  wait "$sp" 2>/dev/null || true
  local requests calls
  requests=$(awk '/^RESULT/ { print $3 }' "$work/wrk.strace")
  calls=$(awk '$NF == "total" { print $4 }' "$work/strace.$1")
  awk -v c="${calls:-0}" -v r="${requests:-0}" 'BEGIN { printf "%.1f\n", (r > 0 ? c / r : 0) }'
  # The calls that weigh most, for the report.
  awk -v r="${requests:-1}" 'NR > 2 && $NF != "total" && $4 ~ /^[0-9]+$/ && $4 / r >= 0.5 { printf "  %s %.1f", $NF, $4 / r }' \
    "$work/strace.$1" > "$work/top.$1" || true
}

for name in "${names[@]}"; do : > "$work/m.$name"; done
for _ in $(seq "$repeats"); do
  for name in "${names[@]}"; do measure "$name" >> "$work/m.$name"; done
done
printf '%-10s %10s %12s %14s  %s\n' proxy req/s cpu_us/req syscalls/req "calls per request (at least 0.5)"
for name in "${names[@]}"; do
  rps=$(awk '{ print $1 }' "$work/m.$name" | median) cpu=$(awk '{ print $2 }' "$work/m.$name" | median)
  sc=$(syscalls "$name")
  printf '%-10s %10s %12s %14s %s\n' "$name" "$rps" "$cpu" "$sc" "$(cat "$work/top.$name")"
done
