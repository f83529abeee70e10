#!/usr/bin/env bash
# Memory after a burst: each proxy (KvClient with its log on as ./run.sh starts it,
# tinyproxy, privoxy, squid when installed) relays a burst of 256 concurrent
# connections fetching a 100 KB object from nginx for a few seconds (wrk), one proxy
# after another; its resident memory (VmRSS, shared libraries' pages included) is
# printed idle before the burst, at the burst's peak (sampled every 0.1 s) and 1, 3 and
# 5 s after the burst ended, and what it keeps (5 s after, less its idle size before the
# first burst).
#
# KV_BENCH_BEFORE=<another build's KvClient> adds its row ("before") to the same run.
# Usage: bench/relay/memory.sh [path/to/KvClient] [burst seconds] [rounds]
# KV_BENCH_PEERS (default "tinyproxy privoxy squid") chooses the peers.
# Needs nginx, wrk, tinyproxy and privoxy (scripts/deps/relay.txt, bench.txt).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
kvclient=${1:-$root/build/bin/KvClient}
secs=${2:-3}
rounds=${3:-2}
peers=${KV_BENCH_PEERS:-tinyproxy privoxy squid}
for p in nginx wrk; do command -v $p >/dev/null || { echo "missing: $p" >&2; exit 2; }; done
[ -x "$kvclient" ] || { echo "missing: $kvclient" >&2; exit 2; }
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

work=$(mktemp -d /tmp/kvbench-memory.XXXXXX)
chmod 755 "$work"
source "$here/peers.sh"
trap peers_cleanup EXIT

start_nginx 102400
start_kvclient on
names=(KvClient)
start_before on && names+=(before)
for p in $peers; do
  if command -v "$p" >/dev/null || [ -x "/usr/sbin/$p" ]; then "start_$p" && names+=("$p"); else echo "($p is not installed: no row)"; fi
done
sleep 2  # start-up work done

cat > "$work/burst.lua" <<LUA
wrk.path = "http://127.0.0.1:$np/small.bin"
wrk.headers["Host"] = "127.0.0.1:$np"
wrk.headers["User-Agent"] = "Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0"
LUA

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
# Samples a process's VmRSS every 0.1 s into a file until the flag file goes.
sample_peak() {  # pid flag out
  local max=0 v
  while [ -e "$2" ]; do
    v=$(rss_kb "$1" 2>/dev/null || echo 0)
    [ "$v" -gt "$max" ] && max=$v
    sleep 0.1
  done
  echo "$max" > "$3"
}

declare -A first_idle
printf '%-10s %6s %9s %9s %9s %9s %9s %9s\n' proxy round idle_MB peak_MB 1s_MB 3s_MB 5s_MB kept_MB
for round in $(seq "$rounds"); do
  for name in "${names[@]}"; do
    pid=${pid_of[$name]} port=${port_of[$name]}
    idle=$(rss_kb "$pid")
    [ -z "${first_idle[$name]:-}" ] && first_idle[$name]=$idle
    touch "$work/sampling"
    sample_peak "$pid" "$work/sampling" "$work/peak" &
    sampler=$!
    wrk -t2 -c256 -d"${secs}s" -s "$work/burst.lua" "http://127.0.0.1:$port/" > /dev/null 2>&1 || true
    rm -f "$work/sampling"
    wait "$sampler"
    after=()
    for t in 1 2 2; do sleep "$t"; after+=("$(rss_kb "$pid")"); done
    awk -v n="$name" -v r="$round" -v i="$idle" -v p="$(cat "$work/peak")" -v a="${after[0]}" -v b="${after[1]}" -v c="${after[2]}" -v f="${first_idle[$name]}" \
      'BEGIN { printf "%-10s %6d %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f\n", n, r, i/1024, p/1024, a/1024, b/1024, c/1024, (c-f)/1024 }'
  done
done
