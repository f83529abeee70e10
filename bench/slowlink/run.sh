#!/usr/bin/env bash
# The accelerated path on a slow link, side by side: a headless Chromium visits a page
# set (made from imagemagick-6-doc and mate-backgrounds) across an emulated link, first
# and repeat visit, in each mode: direct; KvClient with the accelerator stand-in as
# ./run.sh --accelerated configures them (tools/kv_accel_server.py on the far side);
# ziproxy with Debian's defaults on the far side. Prints the table (ratios to direct,
# min / median / max over the rounds) and the quality of the images the browser got.
#
#   bench/slowlink/run.sh [BUILD] [ROUNDS]        (as root; BUILD defaults to build)
#
# KV_SLOW_RATE (bit/s, 56000), KV_SLOW_DELAY (ms each way, 100), KV_SLOW_QUEUE (bytes, 32768)
# set the link; KV_SLOW_MODES the modes (default "direct kvclient ziproxy"). A mode is a
# pair of functions start_MODE / stop_MODE below and the proxy its browser uses.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
rounds=${2:-3}
rate=${KV_SLOW_RATE:-56000} delay=${KV_SLOW_DELAY:-100} queue=${KV_SLOW_QUEUE:-32768}
modes=${KV_SLOW_MODES:-direct kvclient ziproxy}
for p in KvClient kvinitstore kvcfg pwcenc; do
  [ -x "$build/bin/$p" ] || { echo "run.sh: $build/bin/$p is missing (build first)" >&2; exit 1; }
done

# What this bench needs and the project's own scripts do not install.
need=(chromium chromium-driver ziproxy imagemagick imagemagick-6-doc mate-backgrounds nginx-light
      python3-numpy python3-pil ethtool iproute2 libopenjp2-tools libjpeg-turbo-progs)
missing=()
for p in "${need[@]}"; do dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

work=$(mktemp -d /tmp/kvslowlink.XXXXXX)
chmod 755 "$work"   # the origin's workers read the pages
near="ip netns exec kvnear" far="ip netns exec kvfar"
FAR_ADDR=10.77.0.2 ORIGIN_PORT=8000 ACCEL_PORT=3128 ZIPROXY_PORT=8080 DRIVER_PORT=9515

started() { echo "$!" >>"$work/pids.$1"; }
stop() {  # the processes this script started under NAME, by their ids
  [ -f "$work/pids.$1" ] || return 0
  while read -r pid; do kill "$pid" 2>/dev/null || true; done <"$work/pids.$1"
  while read -r pid; do for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done; done <"$work/pids.$1"
  rm -f "$work/pids.$1"
}
wait_port() {  # NETNS ADDRESS PORT
  for _ in $(seq 100); do
    ip netns exec "$1" bash -c "exec 3<>/dev/tcp/$2/$3" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "run.sh: nothing listens on $2:$3 in $1" >&2
  return 1
}
cleanup() {
  for f in "$work"/pids.*; do [ -f "$f" ] && stop "${f##*/pids.}"; done
  "$here/netns.sh" down
}
trap cleanup EXIT

/usr/bin/python3 "$here/make_pages.py" "$work/site" >"$work/pages"
"$here/netns.sh" up "$rate" "$delay" "$queue" "/tmp/kvslowlink-$$.json"
sed "s#@DIR@#$work#g; s#@SITE@#$work/site#g" "$here/nginx.conf.in" >"$work/nginx.conf"
$far nginx -c "$work/nginx.conf" & started origin
wait_port kvfar 127.0.0.1 $ORIGIN_PORT
$near chromedriver --port=$DRIVER_PORT >"$work/chromedriver.log" 2>&1 & started driver
wait_port kvnear 127.0.0.1 $DRIVER_PORT

# direct: the browser fetches across the link itself
start_direct() { proxy=; }
stop_direct() { :; }

# kvclient: the stand-in as ./run.sh --accelerated starts it, on the far side; KvClient
# with a fresh data folder and the configuration run.sh stores, naming the far side
start_kvclient() {
  $far /usr/bin/python3 "$repo/tools/kv_accel_server.py" --host $FAR_ADDR --port $ACCEL_PORT \
    --pwcenc "$build/bin/pwcenc" --origin-override 127.0.0.1:$ORIGIN_PORT --lifetime 0 \
    --record "$work/accel-$round.jsonl" >"$work/accel.out" 2>&1 & started kvclient
  wait_port kvfar $FAR_ADDR $ACCEL_PORT
  rm -rf "$work/kvroot" && mkdir -p "$work/kvroot"
  KV_ROOT="$work/kvroot" "$build/bin/kvinitstore" >/dev/null
  printf '[legacy]\nProxy0="%s"\nPort=%d\nHzip=1\n' $FAR_ADDR $ACCEL_PORT | KV_ROOT="$work/kvroot" "$build/bin/kvcfg" write >/dev/null
  $near env KV_ROOT="$work/kvroot" KV_LOG="${KV_LOG:-0}" "$build/bin/KvClient" -ok >"$work/kvclient.out" 2>&1 &
  started kvclient
  wait_port kvnear 127.0.0.1 6198
  proxy=127.0.0.1:6198
}
stop_kvclient() { stop kvclient; }

# ziproxy: Debian's configuration, listening on the far side's address instead of 127.0.0.1
start_ziproxy() {
  sed "s/^Address = .*/Address = \"$FAR_ADDR\"/" /etc/ziproxy/ziproxy.conf >"$work/ziproxy.conf"
  grep -q "^Address" "$work/ziproxy.conf" || echo "Address = \"$FAR_ADDR\"" >>"$work/ziproxy.conf"
  $far ziproxy -d -c "$work/ziproxy.conf" -p "$work/ziproxy.pid" >"$work/ziproxy.out" 2>&1
  for _ in $(seq 50); do [ -s "$work/ziproxy.pid" ] && break; sleep 0.1; done
  echo "$(cat "$work/ziproxy.pid")" >>"$work/pids.ziproxy"
  wait_port kvfar $FAR_ADDR $ZIPROXY_PORT
  proxy=$FAR_ADDR:$ZIPROXY_PORT
}
stop_ziproxy() { stop ziproxy; rm -f "$work/ziproxy.pid"; }

for round in $(seq "$rounds"); do
  for mode in $modes; do
    "start_$mode"
    echo "round $round: $mode" >&2
    $near /usr/bin/python3 "$here/visit.py" $DRIVER_PORT "http://$FAR_ADDR:$ORIGIN_PORT/" "$work/site" \
      "$work/pages" "$work/round$round-$mode.json" ${proxy:+--proxy "$proxy"} 2>>"$work/visits.log"
    "stop_$mode"
  done
done
/usr/bin/python3 "$here/report.py" "$work" "$rate" "$delay"
echo "(visits, records and logs in $work)"
