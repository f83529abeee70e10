#!/usr/bin/env bash
# Multi-stream benchmark: one 100 MB file fetched from nginx with curl directly,
# through KvClient with several ranged streams (the file as "big.zip", a download)
# and through KvClient on one stream (the same bytes as "big.bin", not a download).
# Prints the seconds of each fetch (best of N) and the ratios to the direct fetch.
# Over loopback, then, where the kernel allows a network namespace and tc, inside a
# namespace of its own where what the origin sends is rate-limited with tbf (the
# line between the proxy and the server; skipped otherwise).
#
# Usage: bench/streams/run.sh [path/to/KvClient] [runs] [rate]
#   (rate of the limited link, tc syntax; default 200mbit)
# Needs nginx, curl, and for the limited link iproute2 and root (scripts/deps/streams.txt).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
kvclient=${1:-$root/build/bin/KvClient}
runs=${2:-3}
rate=${3:-200mbit}
for p in nginx curl python3; do command -v $p >/dev/null || { echo "missing: $p" >&2; exit 2; }; done
[ -x "$kvclient" ] || { echo "missing: $kvclient" >&2; exit 2; }
kvclient=$(cd "$(dirname "$kvclient")" && pwd)/$(basename "$kvclient")
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

# Inside the namespace the script runs itself again with KV_BENCH_INNER set.
if [ -z "${KV_BENCH_INNER:-}" ]; then
  echo "== loopback"
  KV_BENCH_INNER=plain "$0" "$kvclient" "$runs" "$rate"
  ns=kvbench-streams-$$
  if [ "$(id -u)" = 0 ] && command -v ip >/dev/null && command -v tc >/dev/null && ip netns add "$ns" 2>/dev/null; then
    trap 'ip netns del "$ns" 2>/dev/null || true' EXIT
    if ip netns exec "$ns" ip link set lo up && \
       ip netns exec "$ns" sh -c "tc qdisc add dev lo root handle 1: htb default 20 r2q 100000 &&
         tc class add dev lo parent 1: classid 1:10 htb rate 100gbit &&
         tc class add dev lo parent 1: classid 1:20 htb rate 100gbit &&
         tc qdisc add dev lo parent 1:10 handle 10: tbf rate $rate burst 256kb latency 50ms" 2>/dev/null; then
      echo "== origin's sending limited to $rate (tc tbf in a network namespace)"
      ip netns exec "$ns" env KV_BENCH_INNER=limited "$0" "$kvclient" "$runs" "$rate"
    else
      echo "== limited link skipped: tc tbf is not available in a network namespace here"
    fi
  else
    echo "== limited link skipped: no network namespace (needs root and iproute2)"
  fi
  exit 0
fi

work=$(mktemp -d /tmp/kvbench-streams.XXXXXX)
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

mkdir -p "$work/www" "$work/tmp"
head -c 104857600 /dev/urandom > "$work/www/big.zip"
ln "$work/www/big.zip" "$work/www/big.bin"
chmod -R a+rX "$work/www"
np=$(free_port)
cat > "$work/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
$( [ "$(id -u)" = 0 ] && echo "user root;" )
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/tmp/body; proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fcgi; uwsgi_temp_path $work/tmp/uwsgi; scgi_temp_path $work/tmp/scgi;
  server { listen 127.0.0.1:$np; root $work/www; }
}
CONF
nginx -e "$work/nginx-error.log" -p "$work" -c "$work/nginx.conf" & pids+=($!)
wait_port "$np"
# Inside the namespace: the origin's packets go to the rate-limited band.
if [ "$KV_BENCH_INNER" = limited ]; then
  tc filter add dev lo parent 1: protocol ip prio 1 u32 match ip sport "$np" 0xffff flowid 1:10
fi

kp=$(free_port)
mkdir -p "$work/kvroot"
KV_ROOT="$work/kvroot" KV_PROXY_PORT=$kp KV_PASSTHROUGH_PORT=$(free_port) KV_LOG=off "$kvclient" -ok & pids+=($!)
wait_port "$kp"

fetch() {  # url [proxy port] -> seconds of the best run; checks the bytes
  local url=$1 proxy=${2:-} best=""
  for _ in $(seq "$runs"); do
    local args=(-s -f --max-time 600 -o "$work/out" -w '%{time_total}')
    [ -n "$proxy" ] && args+=(--noproxy '' -x "127.0.0.1:$proxy")
    local t
    t=$(curl "${args[@]}" "$url")
    cmp -s "$work/out" "$work/www/big.zip" || { echo "bytes differ: $url via ${proxy:-direct}" >&2; exit 1; }
    best=$(awk -v a="$t" -v b="$best" 'BEGIN { print (b == "" || a < b) ? a : b }')
  done
  echo "$best"
}

direct=$(fetch "http://127.0.0.1:$np/big.zip")
multi=$(fetch "http://127.0.0.1:$np/big.zip" "$kp")
single=$(fetch "http://127.0.0.1:$np/big.bin" "$kp")
printf '%-28s %10s %14s\n' path seconds ratio_to_direct
for row in "direct:$direct" "KvClient multi-stream:$multi" "KvClient one stream:$single"; do
  name=${row%%:*} secs=${row##*:}
  printf '%-28s %10s %14s\n' "$name" "$secs" "$(awk -v a="$secs" -v b="$direct" 'BEGIN { printf "%.2f", a / b }')"
done
printf 'multi-stream / one stream: %s\n' "$(awk -v a="$multi" -v b="$single" 'BEGIN { printf "%.2f", a / b }')"
