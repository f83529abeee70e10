#!/bin/bash
# Idle cost of the tray program, as a user runs it: KvUi of an installed and enabled
# product (a private KV_ROOT), on a virtual display with a tray host, left alone with no
# window open. Prints per build: wake-ups per second (context switches of all its
# threads), CPU ms per minute, resident and proportional memory, and which of the
# libraries it loads only on demand are mapped (the web engine, the transfer library, the
# crypto library). The proxy that KvUi starts is not counted (its own row).
#   B=<build folder> [B_OTHER=<another build, e.g. before a change>] [SECS=60] bench/idle/kvui.sh
set -eu
B=${B:?set B to a build folder}
SECS=${SECS:-60}
SETTLE=${SETTLE:-30}
for tool in Xvfb trayer; do command -v $tool >/dev/null || { echo "$tool is missing (scripts/deps/ui.txt)" >&2; exit 2; }; done
WORK=$(mktemp -d /tmp/kvidle.XXXXXX)
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$WORK"; }
trap cleanup EXIT

free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }

# Context switches and CPU ticks of every thread of a process.
switches() { cat /proc/$1/task/*/status 2>/dev/null | awk '/ctxt_switches/ {n += $2} END {print n + 0}'; }
ticks() { awk '{print $14 + $15}' /proc/$1/stat; }

measure() {
  local build=$1 label=$2 root=$WORK/$2
  mkdir -p "$root"; chmod 700 "$root"
  export KV_ROOT=$root
  "$build/bin/kvinitstore" >/dev/null 2>&1
  "$build/bin/kvreg" set HKLM 'SOFTWARE\tolvenmarkgate_accel' Status sz Ok >/dev/null 2>&1
  "$build/bin/kvreg" set HKCU 'SOFTWARE\tolvenmarkgate_accel' State sz Enabled >/dev/null 2>&1
  : > "$root/answers.txt"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$root/display" 2>/dev/null & PIDS+=($!)
  for _ in $(seq 1 50); do [ -s "$root/display" ] && break; sleep 0.1; done
  local display=:$(cat "$root/display")
  DISPLAY=$display trayer --edge top --align right --widthtype pixel --width 100 >/dev/null 2>&1 & PIDS+=($!)
  sleep 1
  local port; port=$(free_port)
  DISPLAY=$display QT_QPA_PLATFORM=xcb KV_PROXY_PORT=$port KV_PASSTHROUGH_PORT=$(free_port) \
    KV_CONFIG_URL=http://127.0.0.1:1/cfg.html KV_PROMPT_ANSWERS=$root/answers.txt \
    "$build/bin/KvUi" /AUTOMATION >"$root/kvui.out" 2>&1 &
  local ui=$!; PIDS+=($ui)
  sleep "$SETTLE"
  kill -0 $ui 2>/dev/null || { echo "$label: KvUi ended: $(cat "$root/kvui.out")" >&2; return 1; }
  local s0 t0 s1 t1
  s0=$(switches $ui); t0=$(ticks $ui)
  sleep "$SECS"
  s1=$(switches $ui); t1=$(ticks $ui)
  local hz; hz=$(getconf CLK_TCK)
  local rss pss lib mapped=
  rss=$(awk '/VmRSS/ {print $2}' /proc/$ui/status)
  pss=$(awk '/^Pss:/ {print $2}' /proc/$ui/smaps_rollup)
  for lib in libQt6WebEngineCore libcurl libcrypto; do
    if grep -q "/$lib" /proc/$ui/maps; then mapped+="${mapped:+,}$lib"; fi
  done
  awk -v l="$label" -v s=$((s1 - s0)) -v t=$((t1 - t0)) -v secs="$SECS" -v hz="$hz" -v rss="$rss" -v pss="$pss" -v mapped="${mapped:-none}" \
    'BEGIN {printf "| %-14s | %8.2f | %8.0f | %6.1f MB | %6.1f MB | %s |\n", l, s / secs, t * 1000 / hz / (secs / 60), rss / 1024, pss / 1024, mapped}'
  kill $ui 2>/dev/null || true
  sleep 2
  # The proxy it started ends with it; any left of this root goes now.
  for p in $(pgrep -x KvClient || true); do
    tr '\0' '\n' </proc/$p/environ 2>/dev/null | grep -qx "KV_ROOT=$root" && kill $p || true
  done
}

echo "KvUi idle ${SECS} s (tray only, no window open)"
echo "| build          | wake/s   | CPU ms/min | resident | Pss      | mapped of those loaded on demand |"
echo "|---|---|---|---|---|---|"
measure "$B" this
if [ -n "${B_OTHER:-}" ]; then measure "$B_OTHER" other; fi
