#!/usr/bin/env bash
# Idle cost of KvClient against the proxies people run instead (tinyproxy, privoxy,
# squid with Debian's configuration), all started at once and measured over the same
# seconds by measure.py: wake-ups a second, CPU ms a minute, resident memory.
#
#   bench/idle/run.sh [BUILD] [SECONDS]          (as root; BUILD defaults to build, 60 s)
#
# A row is a function start_NAME that starts one program in the background on a free
# port of 127.0.0.1 and records its process id with `started NAME`; add one and list it
# in KV_IDLE_PROGRAMS (default "kvclient tinyproxy privoxy squid"; "kvui" adds the tray
# program, whose row includes the proxy it starts: KV_IDLE_SETTLE=30 lets its start-up
# traffic with that proxy end before the measure).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
seconds=${2:-60}
programs=${KV_IDLE_PROGRAMS:-kvclient tinyproxy privoxy squid}

need=(tinyproxy privoxy squid)
missing=()
for p in "${need[@]}"; do dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

work=$(mktemp -d /tmp/kvidle.XXXXXX)
chmod 755 "$work"
declare -A pid
started() { pid[$1]=$!; }
cleanup() {
  for name in "${!pid[@]}"; do kill "${pid[$name]}" 2>/dev/null || true; done
  for name in "${!pid[@]}"; do
    for _ in $(seq 50); do kill -0 "${pid[$name]}" 2>/dev/null || break; sleep 0.1; done
  done
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

start_kvclient() {
  mkdir -p "$work/kvroot"
  KV_ROOT="$work/kvroot" "$build/bin/kvinitstore" >/dev/null
  KV_ROOT="$work/kvroot" KV_PROXY_PORT=$(free_port) KV_PASSTHROUGH_PORT=$(free_port) \
    "$build/bin/KvClient" -ok >"$work/kvclient.out" 2>&1 & started kvclient
}
start_tinyproxy() {
  printf 'Port %d\nListen 127.0.0.1\nTimeout 600\nMaxClients 100\n' "$(free_port)" >"$work/tinyproxy.conf"
  tinyproxy -d -c "$work/tinyproxy.conf" >"$work/tinyproxy.out" 2>&1 & started tinyproxy
}
start_privoxy() {
  sed -e "/^listen-address /d" -e "s#^logdir .*#logdir $work#" /etc/privoxy/config >"$work/privoxy.conf"
  echo "listen-address 127.0.0.1:$(free_port)" >>"$work/privoxy.conf"
  privoxy --no-daemon "$work/privoxy.conf" >"$work/privoxy.out" 2>&1 & started privoxy
}
start_squid() {
  sed -e "s/^http_port .*/http_port 127.0.0.1:$(free_port)/" /etc/squid/squid.conf >"$work/squid.conf"
  printf 'pid_filename %s/squid.pid\n' "$work" >>"$work/squid.conf"
  squid -N -f "$work/squid.conf" >"$work/squid.out" 2>&1 & started squid
}

start_kvui() {
  # The tray program of an installed, enabled product on a virtual display with a tray host.
  local root=$work/kvuiroot
  mkdir -p "$root"; chmod 700 "$root"; : >"$root/answers.txt"
  KV_ROOT=$root "$build/bin/kvinitstore" >/dev/null
  KV_ROOT=$root "$build/bin/kvreg" set HKLM 'SOFTWARE\tolvenmarkgate_accel' Status sz Ok >/dev/null
  KV_ROOT=$root "$build/bin/kvreg" set HKCU 'SOFTWARE\tolvenmarkgate_accel' State sz Enabled >/dev/null
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/kvui.display" 2>/dev/null & started kvui_display
  for _ in $(seq 50); do [ -s "$work/kvui.display" ] && break; sleep 0.1; done
  local display=:$(cat "$work/kvui.display")
  DISPLAY=$display trayer --edge top --align right >/dev/null 2>&1 & started kvui_trayhost
  sleep 1
  KV_ROOT=$root DISPLAY=$display QT_QPA_PLATFORM=xcb KV_PROXY_PORT=$(free_port) KV_PASSTHROUGH_PORT=$(free_port) \
    KV_CONFIG_URL=http://127.0.0.1:1/cfg.html KV_PROMPT_ANSWERS=$root/answers.txt \
    "$build/bin/KvUi" /AUTOMATION >"$work/kvui.out" 2>&1 & started kvui
}

for name in $programs; do "start_$name"; done
sleep "${KV_IDLE_SETTLE:-5}"   # start-up work done
args=()
for name in $programs; do
  kill -0 "${pid[$name]}" 2>/dev/null || { echo "run.sh: $name did not stay up:" >&2; cat "$work/$name.out" >&2; exit 1; }
  args+=("$name=${pid[$name]}")
done
/usr/bin/python3 "$here/measure.py" "$seconds" "${args[@]}"
