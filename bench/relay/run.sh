#!/usr/bin/env bash
# Relay benchmark: the same small object (1 KB) and a 1 MB object fetched from nginx
# directly, through KvClient and through tinyproxy, in one run, on 1, 32 and 256
# concurrent connections (wrk). Each measurement is repeated (the three paths taking
# turns) and the medians are printed: requests per second, the median and p99
# latency, with KvClient's and tinyproxy's figures as ratios to direct, the latency
# each proxy adds and the proxy's CPU time per request; last each proxy's peak
# resident memory (VmHWM, which counts the mapped pages of shared libraries too) and
# its peak anonymous memory (RssAnon, sampled every 0.1 s: heap, stacks, buffers).
#
# The proxy keeps its data (the URL cache, which takes the small object's answers) in
# KV_BENCH_DATA, by default a folder below build/ on the disk of the checkout, so that
# its disk writes are measured as users meet them (a tmpfs would hide them).
#
# Usage: bench/relay/run.sh [path/to/KvClient] [seconds per run] [repeats]
# KV_BENCH_CONNS (default "1 32 256") and KV_BENCH_OBJECTS (default "small.bin
# large.bin") choose what is measured.
# Needs nginx, tinyproxy and wrk (scripts/deps/relay.txt). Everything on loopback.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
kvclient=${1:-$root/build/bin/KvClient}
secs=${2:-5}
repeats=${3:-3}
conns_list=${KV_BENCH_CONNS:-1 32 256}
objects=${KV_BENCH_OBJECTS:-small.bin large.bin}
for p in nginx tinyproxy wrk; do command -v $p >/dev/null || { echo "missing: $p" >&2; exit 2; }; done
[ -x "$kvclient" ] || { echo "missing: $kvclient" >&2; exit 2; }
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

work=$(mktemp -d /tmp/kvbench-relay.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.1; done; return 1; }

# Origin.
mkdir -p "$work/www" "$work/tmp"
head -c 1024 /dev/urandom > "$work/www/small.bin"
head -c 1048576 /dev/urandom > "$work/www/large.bin"
chmod -R a+rX "$work/www"
np=$(free_port)
cat > "$work/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
$( [ "$(id -u)" = 0 ] && echo "user root;" )
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/tmp/body; proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fcgi; uwsgi_temp_path $work/tmp/uwsgi; scgi_temp_path $work/tmp/scgi;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$np; root $work/www; }
}
CONF
nginx -e "$work/nginx-error.log" -p "$work" -c "$work/nginx.conf" & pids+=($!)
wait_port "$np"

# KvClient.
kp=$(free_port)
kvroot=${KV_BENCH_DATA:-$root/build/bench-relay-kvroot}
rm -rf "$kvroot"
mkdir -p "$kvroot"
echo "KvClient data in $kvroot ($(stat -f -c %T "$kvroot"))"
# A switched-off parental-control store, as setup writes it (without one every page is blocked).
KV_ROOT="$kvroot" "$(dirname "$kvclient")/kvinitstore" >/dev/null
KV_ROOT="$kvroot" KV_PROXY_PORT=$kp KV_PASSTHROUGH_PORT=$(free_port) KV_LOG=off "$kvclient" -ok & pids+=($!)
kv_pid=$!
wait_port "$kp"

# tinyproxy.
tp=$(free_port)
cat > "$work/tinyproxy.conf" <<CONF
Port $tp
Listen 127.0.0.1
Timeout 600
MaxClients 256
LogLevel Critical
LogFile "$work/tinyproxy.log"
PidFile "$work/tinyproxy.pid"
Allow 127.0.0.1
$( [ "$(id -u)" = 0 ] && printf 'User root\nGroup root\n' )
CONF
tinyproxy -d -c "$work/tinyproxy.conf" > "$work/tinyproxy.out" 2>&1 & pids+=($!)
tp_pid=$!
wait_port "$tp"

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

# CPU time (user + system, all threads and reaped children) of a process, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 + $16 + $17 }' "/proc/$1/stat"; }
peak_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
hz=$(getconf CLK_TCK)

measure() {  # port object connections proxied pid -> "rps median_ms p99_ms errors cpu_us_per_request"
  local port=$1 object=$2 conns=$3 proxied=$4 pid=$5
  local target="/$object" before after
  [ "$proxied" = 1 ] && target="http://127.0.0.1:$np/$object"
  before=$( [ "$pid" != 0 ] && cpu_ticks "$pid" || echo 0)
  KV_TARGET="$target" KV_HOST="127.0.0.1:$np" wrk -t1 -c"$conns" -d"${secs}s" -s "$work/abs.lua" \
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
anon_peak "$kv_pid" "$work/kv.anon" & pids+=($!)
anon_peak "$tp_pid" "$work/tp.anon" & pids+=($!)

printf '%-10s %-6s %-9s %10s %8s %9s %9s %9s %8s %9s\n' object conns path req/s ratio median_ms added_ms p99_ms errors cpu_us/req
for object in $objects; do
  for conns in $conns_list; do
    : > "$work/direct" ; : > "$work/KvClient" ; : > "$work/tinyproxy"
    for _ in $(seq "$repeats"); do
      measure "$np" "$object" "$conns" 0 0 >> "$work/direct"
      measure "$kp" "$object" "$conns" 1 "$kv_pid" >> "$work/KvClient"
      measure "$tp" "$object" "$conns" 1 "$tp_pid" >> "$work/tinyproxy"
    done
    col() { awk -v c="$2" '{ print $c }' "$work/$1" | median; }
    d_rps=$(col direct 1) d_med=$(col direct 2)
    for path in direct KvClient tinyproxy; do
      rps=$(col $path 1) med=$(col $path 2) p99=$(col $path 3) err=$(col $path 4) cpu=$(col $path 5)
      [ $path = KvClient ] && kv_rps=$rps
      [ $path = direct ] && cpu=-
      ratio=$(awk -v a="$rps" -v b="$d_rps" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')
      added=$(awk -v a="$med" -v b="$d_med" 'BEGIN { printf "%.3f", a - b }')
      printf '%-10s %-6s %-9s %10s %8s %9s %9s %9s %8s %9s\n' "$object" "$conns" "$path" "$rps" "$ratio" "$med" "$added" "$p99" "$err" "$cpu"
    done
    awk -v a="$kv_rps" -v b="$rps" -v o="$object" -v c="$conns" \
      'BEGIN { printf "%-10s %-6s KvClient/tinyproxy req/s: %.2f\n", o, c, (b > 0 ? a / b : 0) }'
  done
done
kv_peak=$(peak_kb "$kv_pid") tp_peak=$(peak_kb "$tp_pid")
awk -v k="$kv_peak" -v t="$tp_peak" 'BEGIN { printf "peak memory (VmHWM): KvClient %d KB, tinyproxy %d KB, ratio %.2f\n", k, t, (t > 0 ? k / t : 0) }'
kv_anon=$(cat "$work/kv.anon" 2>/dev/null || echo 0) tp_anon=$(cat "$work/tp.anon" 2>/dev/null || echo 0)
awk -v k="$kv_anon" -v t="$tp_anon" 'BEGIN { printf "peak anonymous memory (RssAnon): KvClient %d KB, tinyproxy %d KB, ratio %.2f\n", k, t, (t > 0 ? k / t : 0) }'
