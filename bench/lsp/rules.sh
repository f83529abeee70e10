#!/usr/bin/env bash
# Rules benchmark: the provider's rules at work, against a peer in the same run.
#   a decision's cost: wrk ("Connection: close", a connect and a request each) to an
#     origin that is neither 127.0.0.1 nor on lo's own subnet, so that every rule of the
#     table decides each connect (wrk is listed by none: all go direct), with and
#     without libkvws2.so preloaded;
#   the redirect's own cost: one download by a copy of curl named "firefox" (redirected
#     to the proxy by the web rule) against plain curl told to use the proxy (-x).
# Prints each figure and its ratio to the peer.
#
# Usage: bench/lsp/rules.sh [build folder, a Release build] [seconds per wrk run]
# Needs nginx, wrk, curl and /usr/bin/python3. Everything on loopback; every run has
# a time limit.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
secs=${2:-5}
for p in nginx wrk curl /usr/bin/python3; do command -v $p >/dev/null || { echo "missing: $p" >&2; exit 2; }; done
. "$here/common.sh"
provider_root kvbench-rules

"$build/bin/KvClient" -ok > "$work/kvclient.out" 2>&1 &
pids+=($!)

origin=127.1.$((RANDOM % 250 + 2)).$((RANDOM % 250 + 2))
port=11523  # a port of the web rule
mkdir -p "$work/www"
printf 'x%.0s' $(seq 100) > "$work/www/small"
truncate -s 256M "$work/www/big"
start_nginx "$origin:$port"
for i in $(seq 100); do
  curl -s -o /dev/null "http://$origin:$port/small" && curl -s -o /dev/null "http://127.0.0.1:$KV_PROXY_PORT/" && break
  sleep 0.1
done

report() { printf '%-44s %14s %14s   ratio %s\n' "$1" "$2" "$3" "$(ratio "$3" "$2")"; }

printf '%-44s %14s %14s\n' "run" "peer" "with rules"
url="http://$origin:$port/small"
a=$(timeout $((secs + 30)) wrk -t2 -c16 -d${secs}s -H "Connection: close" "$url" | rps)
b=$(LD_PRELOAD=$preload timeout $((secs + 30)) wrk -t2 -c16 -d${secs}s -H "Connection: close" "$url" | rps)
report "decisions: wrk Connection: close (req/s)" "$a" "$b"

mkdir -p "$work/bin"
cp "$(readlink -f "$(command -v curl)")" "$work/bin/firefox"
big="http://$origin:$port/big"
dl() {  # MB/s of one download; the arguments run it
  timeout 120 "$@" -s -o /dev/null -w '%{speed_download}' "$big" | awk '{printf "%.1f", $1 / 1048576}'
}
dl curl > /dev/null  # warms the page cache
a=$(dl curl -x "127.0.0.1:$KV_PROXY_PORT")
b=$(LD_PRELOAD=$preload dl "$work/bin/firefox")
report "redirect: 256 MB via the proxy (MB/s)" "$a" "$b"
grep -q "SrcExe='firefox'" "$KV_ROOT/data/logs/cplog.txt" 2>/dev/null ||
  echo "note: the proxy's log does not show the redirected download (log off?)" >&2
