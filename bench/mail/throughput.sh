#!/usr/bin/env bash
# One large mail from dovecot: fetchmail and Python's poplib fetch it directly, with
# libkvws2.so preloaded and mail scanning off, and with scanning on (the relay, the MIME
# tree and the EICAR engine). Each time is the median of the runs; ratios are to the
# direct fetch of the same run.
#
# Usage: bench/mail/throughput.sh [build folder, a Release build] [MB, default 20] [runs, default 5]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
mb=${2:-20}
runs=${3:-5}
. "$here/lib.sh"
check_build

make_work mailtp

/usr/bin/python3 "$here/make_mail.py" "$work/big.eml" $((mb * 1024 * 1024))
start_dovecot "$work/dovecot" "$work/big.eml.mbox"
port=$dovecot_port
product_root
export KV_PASSTHROUGH_PORT=$port
fetchmail_rc "$work/fetchmailrc" "$port"
mkdir -p "$work/fmhome"
poplib=(/usr/bin/python3 -c "import poplib; p=poplib.POP3('127.0.0.1', $port, timeout=600); p.user('test'); p.pass_('secret'); [p.retr(i + 1) for i in range(p.stat()[0])]; p.quit()")
fetchmail=(env FETCHMAILHOME=$work/fmhome fetchmail -N --invisible --pidfile "$work/fetchmail.pid" -f "$work/fetchmailrc")

echo "one mail of $(stat -c %s "$work/big.eml") bytes from dovecot, median of $runs runs"
printf '%-10s %-24s %10s %8s\n' client mode seconds ratio
for client in fetchmail poplib; do
  declare -n cmd=$client
  declare -A t=()
  for mode in direct off on; do t[$mode]=""; done
  for _ in $(seq "$runs"); do
    t[direct]+=" $(seconds_of "${cmd[@]}")"
    for mode in off on; do
      scanning $mode
      t[$mode]+=" $(seconds_of env LD_PRELOAD="$build/lib/libkvws2.so" "${cmd[@]}")"
    done
  done
  direct=$(median ${t[direct]})
  printf '%-10s %-24s %10.3f %8.2f\n' $client direct "$direct" 1
  for mode in off on; do
    m=$(median ${t[$mode]})
    printf '%-10s %-24s %10.3f %8.2f\n' $client "preload, scanning $mode" "$m" "$(echo "$m / $direct" | bc -l)"
  done
  unset t
done
# The scanned fetch was scanned.
scanning on
LD_PRELOAD="$build/lib/libkvws2.so" /usr/bin/python3 -c "import poplib; p=poplib.POP3('127.0.0.1', $port, timeout=600); p.user('test'); p.pass_('secret'); print('scanned' if b'X-tolvenmarkgate-Antivirus: 1.0' in p.retr(1)[1] else 'NOT SCANNED'); p.quit()"
