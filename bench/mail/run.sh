#!/usr/bin/env bash
# Mail check benchmark: curl and fetchmail fetch N mails from the scripted POP3 server
# directly, through the preload with scanning off, and with scanning on. Prints each
# time and its ratio to the direct fetch.
#
# Usage: bench/mail/run.sh [build folder, a Release build] [messages] [bytes each]
# Needs curl, fetchmail and /usr/bin/python3. Everything on loopback; every run has a
# time limit.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
count=${2:-100}
size=${3:-1048576}
for p in curl fetchmail bc /usr/bin/python3; do command -v $p >/dev/null || { echo "missing: $p" >&2; exit 2; }; done
for f in "$build/lib/libkvws2.so" "$build/lib/libKvlsp.so" "$build/bin/kvcatalog" "$build/bin/kvreg" "$build/lib/libcss3rdem.so"; do
  [ -e "$f" ] || { echo "missing: $f" >&2; exit 2; }
done
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

work=$(mktemp -d /tmp/kvbench-mail.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export KV_ROOT=$work/root
mkdir -p "$KV_ROOT/data/Av"
"$build/bin/kvcatalog" install "$build/lib/libKvlsp.so"

/usr/bin/python3 "$root/tests/mail/pop3_mails.py" write "$work/one" "$size"
mkdir -p "$work/mails"
for i in $(seq -w 1 "$count"); do cp "$work/one/1.eml" "$work/mails/$i.eml"; done
/usr/bin/python3 "$root/tools/kv_pop3_server.py" --mails "$work/mails" --lifetime 3600 > "$work/server.out" &
pids+=($!)
for _ in $(seq 50); do grep -q listening "$work/server.out" 2>/dev/null && break; sleep 0.1; done
port=$(awk '/listening/ {print $3}' "$work/server.out")
export KV_PASSTHROUGH_PORT=$port

scanning() {  # on|off
  "$build/bin/kvreg" set HKCU 'SOFTWARE\tolvenmarkgate_accel' State sz "$([ "$1" = on ] && echo Enabled || echo Disabled)"
  "$build/bin/kvreg" set HKLM 'SOFTWARE\tolvenmarkgate_accel\Av' POP3 dword 1
}

cat > "$work/fetchmailrc" <<RC
set no syslog
poll 127.0.0.1 with proto POP3 port $port auth password
  user "test" there with password "secret" is "$(id -un)" here
  options keep fetchall no rewrite sslproto '' mda "/bin/sh -c 'cat > /dev/null'"
RC
chmod 600 "$work/fetchmailrc"
mkdir -p "$work/fmhome"

time_of() {  # [env assignments...] command...: prints seconds
  local start end
  start=$(date +%s.%N)
  timeout 600 env "$@" > /dev/null 2>"$work/last.err" || { echo "failed: $*" >&2; cat "$work/last.err" >&2; }
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
run_curl=(curl -s -u test:secret "pop3://127.0.0.1:$port/[1-$count]" -o /dev/null)
run_fetchmail=(FETCHMAILHOME=$work/fmhome fetchmail -N --invisible -f "$work/fetchmailrc")

printf '%-10s %-22s %10s %8s\n' client mode seconds ratio
for client in curl fetchmail; do
  declare -n cmd=run_$client
  direct=$(time_of "${cmd[@]}")
  printf '%-10s %-22s %10.3f %8.2f\n' $client direct "$direct" 1
  for mode in off on; do
    scanning $mode
    t=$(time_of LD_PRELOAD="$build/lib/libkvws2.so" "${cmd[@]}")
    printf '%-10s %-22s %10.3f %8.2f\n' $client "preload, scanning $mode" "$t" "$(echo "$t / $direct" | bc -l)"
  done
done
