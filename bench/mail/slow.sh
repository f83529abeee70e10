#!/usr/bin/env bash
# A large mail over a slow line, through the mail check: dovecot behind
# tests/mail/trickle_relay.py at RATE bytes/s. Side by side, each on a line of its own:
#   fetchmail at its default time-out (300 s), through the check (libkvws2.so preloaded,
#     scanning on) and directly: does it fetch the mail, and in what time;
#   a small client (gap_client.py, time-out 300 s) through the check: the longest time it
#     waited for a byte of the mail;
#   the same client directly: the time and longest silence of the line itself.
# Takes as long as the mail takes on the line (5 MB at 4 KB/s: about 22 minutes).
#
# Run as root, it runs in a network namespace of its own whose TCP send buffers grow to
# 64 KB at most. On loopback they grow to 4 MB: dovecot then hands most of the mail to
# the kernel at once and, with nothing left to write, ends the session as idle 10 minutes
# later while the line is still carrying the mail (its "-ERR Disconnected for inactivity."
# follows the mail, and the program's next command fails), where over a real slow line
# the server keeps writing until the end of the mail.
#
# Usage: bench/mail/slow.sh [build folder] [MB, default 5] [bytes/s, default 4096]
set -euo pipefail
if [ "$(id -u)" = 0 ] && [ -z "${KV_SLOW_NETNS:-}" ]; then
  exec env KV_SLOW_NETNS=1 unshare -n -- "$0" "$@"
fi
if [ -n "${KV_SLOW_NETNS:-}" ]; then
  ip link set lo up
  echo "4096 16384 65536" > /proc/sys/net/ipv4/tcp_wmem
else
  echo "not root: on loopback's own send buffers dovecot may end a session longer than 10 minutes" >&2
fi
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
mb=${2:-5}
rate=${3:-4096}
. "$here/lib.sh"
check_build

make_work mailslow

/usr/bin/python3 "$here/make_mail.py" "$work/big.eml" $((mb * 1024 * 1024))
size=$(stat -c %s "$work/big.eml")
product_root
scanning on
declare -A line
for who in fetchmail fetchmail-direct gap direct; do
  start_dovecot "$work/dovecot-$who" "$work/big.eml.mbox"
  start_line "$dovecot_port" "$rate" "$work/line-$who.port"
  line[$who]=$line_port
done
echo "one mail of $size bytes over a line of $rate bytes/s (about $((size / rate)) s)"

# fetch_with_fetchmail NAME PORT [env...]: fetchmail in the background; its exit code
# and seconds in $work/NAME.result.
fetch_with_fetchmail() {
  local name=$1 port=$2
  shift 2
  fetchmail_rc "$work/$name.rc" "$port"
  mkdir -p "$work/$name.home"
  (
    start=$(date +%s.%N)
    rc=0
    env "$@" FETCHMAILHOME="$work/$name.home" \
      fetchmail -N --invisible --pidfile "$work/$name.pid" -f "$work/$name.rc" > "$work/$name.out" 2>&1 || rc=$?
    echo "$rc $(echo "$(date +%s.%N) - $start" | bc -l)" > "$work/$name.result"
  ) &
  pids+=($!)
}
fetch_with_fetchmail fetchmail "${line[fetchmail]}" KV_PASSTHROUGH_PORT="${line[fetchmail]}" \
  LD_PRELOAD="$build/lib/libkvws2.so"
fetch_with_fetchmail fetchmail-direct "${line[fetchmail-direct]}"
env KV_PASSTHROUGH_PORT="${line[gap]}" LD_PRELOAD="$build/lib/libkvws2.so" \
  /usr/bin/python3 "$here/gap_client.py" "${line[gap]}" 300 > "$work/gap.out" 2>&1 &
pids+=($!)
/usr/bin/python3 "$here/gap_client.py" "${line[direct]}" 300 > "$work/direct.out" 2>&1 &
pids+=($!)
wait "${pids[-4]}" "${pids[-3]}" "${pids[-2]}" "${pids[-1]}" || true

for name in fetchmail fetchmail-direct; do
  read -r rc seconds < "$work/$name.result"
  printf '%-42s %s\n' "$([ $name = fetchmail ] && echo "fetchmail, through the check:" || echo "fetchmail, directly:")" \
    "$([ "$rc" = 0 ] && echo fetched || echo "FAILED (exit $rc)") in $(printf %.0f "$seconds") s"
  [ "$rc" = 0 ] || grep -v "^registry" "$work/$name.out" | tail -3 | sed 's/^/    /'
done
printf '%-42s %s\n' "client through the check:" "$(grep -h "message\|timed out\|closed" "$work/gap.out" | tail -1)"
printf '%-42s %s\n' "client directly:" "$(grep -h "message\|timed out\|closed" "$work/direct.out" | tail -1)"
t_on=$(sed -n 's/.* in \([0-9.]*\) s.*/\1/p' "$work/gap.out" | tail -1)
t_direct=$(sed -n 's/.* in \([0-9.]*\) s.*/\1/p' "$work/direct.out" | tail -1)
[ -n "$t_on" ] && [ -n "$t_direct" ] && printf '%-42s %.2f\n' "time through the check / directly:" "$(echo "$t_on / $t_direct" | bc -l)"
