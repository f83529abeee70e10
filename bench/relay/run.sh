#!/usr/bin/env bash
# Relay benchmark: the same small object (1 KB), a 100 KB and a 1 MB object fetched
# from nginx directly and through KvClient, tinyproxy, privoxy and squid (those
# installed; privoxy with Debian's configuration), in one run, on 1, 32 and 256
# concurrent connections
# (wrk). Each measurement is repeated (the paths taking turns) and the medians are
# printed: requests per second, the median and p99 latency, with each proxy's figures
# as ratios to direct, the latency each proxy adds and the proxy's CPU time per request
# (user + system, all threads), then KvClient's rate and CPU per request against each
# peer's; last each proxy's peak resident memory (VmHWM, which counts the mapped pages
# of shared libraries too) and its peak anonymous memory (RssAnon, sampled every 0.1 s:
# heap, stacks, buffers). KvClient's log is off here; browser.sh measures one browser
# with the log on, memory.sh the memory kept after a burst.
#
# The proxy keeps its data (the URL cache, which takes the small object's answers) in
# KV_BENCH_DATA, by default a folder below build/ on the disk of the checkout, so that
# its disk writes are measured as users meet them (a tmpfs would hide them).
#
# Usage: bench/relay/run.sh [path/to/KvClient] [seconds per run] [repeats]
# KV_BENCH_CONNS (default "1 32 256"), KV_BENCH_OBJECTS (default "small.bin
# medium.bin large.bin") and KV_BENCH_PEERS (default "tinyproxy privoxy squid") choose
# what is measured; KV_BENCH_BEFORE=<another build's KvClient> adds its row ("before");
# KV_BENCH_PROXY_CPUS and KV_BENCH_CLIENT_CPUS pin the proxies and nginx/wrk to cores
# (taskset lists, peers.sh). Needs nginx, wrk, tinyproxy and privoxy (scripts/deps/relay.txt,
# bench.txt). Everything on loopback.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
kvclient=${1:-$root/build/bin/KvClient}
secs=${2:-5}
repeats=${3:-3}
conns_list=${KV_BENCH_CONNS:-1 32 256}
objects=${KV_BENCH_OBJECTS:-small.bin medium.bin large.bin}
for p in nginx wrk; do command -v $p >/dev/null || { echo "missing: $p" >&2; exit 2; }; done
[ -x "$kvclient" ] || { echo "missing: $kvclient" >&2; exit 2; }
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

work=$(mktemp -d /tmp/kvbench-relay.XXXXXX)
chmod 755 "$work"
source "$here/peers.sh"
trap peers_cleanup EXIT

start_nginx 1024 1048576 102400
start_kvclient off
kv_pid=${pid_of[KvClient]}
proxies=(KvClient)
start_before off && proxies+=(before)
for p in ${KV_BENCH_PEERS:-tinyproxy privoxy squid}; do
  if command -v "$p" >/dev/null || [ -x "/usr/sbin/$p" ]; then "start_$p" && proxies+=("$p"); else echo "($p is not installed: no row)"; fi
done

# wrk through a proxy: the request line carries the absolute URL.
cat > "$work/abs.lua" <<'LUA'
wrk.path = os.getenv("KV_TARGET")
wrk.headers["Host"] = os.getenv("KV_HOST")
done = function(summary, latency, requests)
  io.write(string.format("RESULT %.1f %.3f %.3f %d\n", summary.requests / (summary.duration / 1e6),
    latency:percentile(50) / 1000, latency:percentile(99) / 1000, summary.errors.connect + summary.errors.read + summary.errors.write +
    summary.errors.status + summary.errors.timeout))
end
LUA

measure() {  # port object connections proxied pid -> "rps median_ms p99_ms errors cpu_us_per_request"
  local port=$1 object=$2 conns=$3 proxied=$4 pid=$5
  local target="/$object" before after
  [ "$proxied" = 1 ] && target="http://127.0.0.1:$np/$object"
  before=$( [ "$pid" != 0 ] && cpu_ticks "$pid" || echo 0)
  KV_TARGET="$target" KV_HOST="127.0.0.1:$np" $client_cpus wrk -t1 -c"$conns" -d"${secs}s" -s "$work/abs.lua" \
    "http://127.0.0.1:$port/" 2>/dev/null > "$work/wrk.out" || true
  after=$( [ "$pid" != 0 ] && cpu_ticks "$pid" || echo 0)
  awk -v t=$((after - before)) -v hz="$hz" -v s="$secs" '/^RESULT/ {
    printf "%s %s %s %s %.1f\n", $2, $3, $4, $5, ($2 > 0 ? t / hz * 1e6 / ($2 * s) : 0) }' "$work/wrk.out"
}

# Peak anonymous memory of a process, sampled until it ends, kept in a file.
anon_peak() {  # pid file
  local max=0 v
  while [ -r "/proc/$1/status" ]; do
    v=$(awk '/^RssAnon:/ { print $2 }' "/proc/$1/status" 2>/dev/null || true)
    if [ -n "$v" ] && [ "$v" -gt "$max" ]; then max=$v; echo "$max" > "$2"; fi
    sleep 0.1
  done
}
for p in "${proxies[@]}"; do anon_peak "${pid_of[$p]}" "$work/$p.anon" & peer_pids+=($!); done

printf '%-10s %-6s %-9s %10s %8s %9s %9s %9s %8s %9s\n' object conns path req/s ratio median_ms added_ms p99_ms errors cpu_us/req
for object in $objects; do
  for conns in $conns_list; do
    : > "$work/direct"
    for p in "${proxies[@]}"; do : > "$work/$p"; done
    for _ in $(seq "$repeats"); do
      measure "$np" "$object" "$conns" 0 0 >> "$work/direct"
      for p in "${proxies[@]}"; do measure "${port_of[$p]}" "$object" "$conns" 1 "${pid_of[$p]}" >> "$work/$p"; done
    done
    col() { awk -v c="$2" '{ print $c }' "$work/$1" | median; }
    d_rps=$(col direct 1) d_med=$(col direct 2)
    declare -A rps_of cpu_of
    for path in direct "${proxies[@]}"; do
      rps=$(col $path 1) med=$(col $path 2) p99=$(col $path 3) err=$(col $path 4) cpu=$(col $path 5)
      [ $path = direct ] && cpu=-
      rps_of[$path]=$rps cpu_of[$path]=$cpu
      ratio=$(awk -v a="$rps" -v b="$d_rps" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')
      added=$(awk -v a="$med" -v b="$d_med" 'BEGIN { printf "%.3f", a - b }')
      printf '%-10s %-6s %-9s %10s %8s %9s %9s %9s %8s %9s\n' "$object" "$conns" "$path" "$rps" "$ratio" "$med" "$added" "$p99" "$err" "$cpu"
    done
    for p in "${proxies[@]:1}"; do
      awk -v a="${rps_of[KvClient]}" -v b="${rps_of[$p]}" -v ca="${cpu_of[KvClient]}" -v cb="${cpu_of[$p]}" -v o="$object" -v c="$conns" -v p="$p" \
        'BEGIN { printf "%-10s %-6s KvClient/%s req/s: %.2f  CPU per request: %.2f\n", o, c, p, (b > 0 ? a / b : 0), (cb > 0 ? ca / cb : 0) }'
    done
  done
done
for p in "${proxies[@]}"; do
  awk -v n="$p" -v k="$(peak_kb "${pid_of[$p]}")" -v a="$(cat "$work/$p.anon" 2>/dev/null || echo 0)" \
    'BEGIN { printf "%-10s peak memory (VmHWM) %d KB, peak anonymous memory (RssAnon) %d KB\n", n, k, a }'
done
