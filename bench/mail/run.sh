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
. "$here/lib.sh"
check_build
command -v curl > /dev/null || { echo "missing: curl" >&2; exit 2; }

make_work mail

product_root
/usr/bin/python3 "$root/tests/mail/pop3_mails.py" write "$work/one" "$size"
mkdir -p "$work/mails"
for i in $(seq -w 1 "$count"); do cp "$work/one/1.eml" "$work/mails/$i.eml"; done
/usr/bin/python3 "$root/tools/kv_pop3_server.py" --mails "$work/mails" --lifetime 3600 > "$work/server.out" &
pids+=($!)
for _ in $(seq 50); do grep -q listening "$work/server.out" 2>/dev/null && break; sleep 0.1; done
port=$(awk '/listening/ {print $3}' "$work/server.out")
export KV_PASSTHROUGH_PORT=$port

fetchmail_rc "$work/fetchmailrc" "$port"
mkdir -p "$work/fmhome"
run_curl=(timeout 600 curl -s -u test:secret "pop3://127.0.0.1:$port/[1-$count]" -o /dev/null)
run_fetchmail=(timeout 600 env FETCHMAILHOME=$work/fmhome fetchmail -N --invisible --pidfile "$work/fetchmail.pid" -f "$work/fetchmailrc")

printf '%-10s %-22s %10s %8s\n' client mode seconds ratio
for client in curl fetchmail; do
  declare -n cmd=run_$client
  direct=$(seconds_of "${cmd[@]}")
  printf '%-10s %-22s %10.3f %8.2f\n' $client direct "$direct" 1
  for mode in off on; do
    scanning $mode
    t=$(seconds_of env LD_PRELOAD="$build/lib/libkvws2.so" "${cmd[@]}")
    printf '%-10s %-22s %10.3f %8.2f\n' $client "preload, scanning $mode" "$t" "$(echo "$t / $direct" | bc -l)"
  done
done
