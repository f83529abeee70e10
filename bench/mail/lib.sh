# Helpers of the mail benchmarks (sourced): dovecot with a mailbox of its own on a free
# loopback port, a slow line in front of it, the product's settings, and timing.

# make_work NAME: a scratch folder in $work, removed at exit after the processes in $pids
# (the servers and lines the benchmark started) are ended.
make_work() {
  work=$(mktemp -d "/tmp/kvbench-$1.XXXXXX")
  chmod 755 "$work"
  pids=()
  trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"' EXIT
}

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# start_dovecot DIR MBOX: dovecot serving MBOX to test/secret; its port in $dovecot_port.
# (Not in a $(...): the process must be this shell's child, in $pids.)
start_dovecot() {
  local d=$1 mbox=$2 port uid gid iuser luser group
  mkdir -p "$d/mail/test"; chmod 755 "$d"
  cp "$mbox" "$d/mail/test/inbox"
  echo "test:{PLAIN}secret" > "$d/passwd"
  if [ "$(id -u)" = 0 ]; then
    uid=$(id -u dovecot); gid=$(id -g dovecot); iuser=dovecot; luser=dovenull; group=$(id -gn dovecot)
  else
    uid=$(id -u); gid=$(id -g); iuser=$(id -un); luser=$iuser; group=$(id -gn)
  fi
  chown -R "$uid:$gid" "$d/mail"
  port=$(free_port)
  cat > "$d/dovecot.conf" <<CONF
protocols = pop3
listen = 127.0.0.1
base_dir = $d/run
state_dir = $d/state
log_path = $d/dovecot.log
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
first_valid_uid = 1
default_internal_user = $iuser
default_internal_group = $group
default_login_user = $luser
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $d/passwd
}
userdb {
  driver = static
  args = uid=$uid gid=$gid home=$d/mail/%u
}
mail_location = mbox:~/mbox:INBOX=~/inbox
service pop3-login {
  chroot =
  inet_listener pop3 {
    address = 127.0.0.1
    port = $port
  }
  inet_listener pop3s {
    port = 0
  }
}
service anvil {
  chroot =
}
CONF
  /usr/sbin/dovecot -F -c "$d/dovecot.conf" > "$d/stdout" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    /usr/bin/python3 -c "import socket,sys; s=socket.create_connection(('127.0.0.1',$port),1); sys.exit(0 if s.recv(3)==b'+OK' else 1)" 2>/dev/null && break
    sleep 0.1
  done
  dovecot_port=$port
}

# start_line PORT RATE PORTFILE: the slow line to 127.0.0.1:PORT; its port in $line_port.
start_line() {
  /usr/bin/python3 "$root/tests/mail/trickle_relay.py" --to "127.0.0.1:$1" --rate "$2" --port-file "$3" \
    --lifetime 100000 > /dev/null &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$3" ] && break; sleep 0.1; done
  line_port=$(cat "$3")
}

# product_root: a private KV_ROOT with the provider in the catalog and the engine's folder.
product_root() {
  export KV_ROOT=$work/root
  mkdir -p "$KV_ROOT/data/Av" "$KV_ROOT/data/logs"
  "$build/bin/kvcatalog" install "$build/lib/libKvlsp.so" > /dev/null
  "$build/bin/kvreg" set HKLM 'SOFTWARE\tolvenmarkgate_accel\Av' POP3 dword 1
}

scanning() {  # on|off
  "$build/bin/kvreg" set HKCU 'SOFTWARE\tolvenmarkgate_accel' State sz "$([ "$1" = on ] && echo Enabled || echo Disabled)"
}

# fetchmail_rc FILE PORT [server options]: fetchmail fetching every mail (kept) into /dev/null.
fetchmail_rc() {
  cat > "$1" <<RC
set no syslog
poll 127.0.0.1 with proto POP3 port $2 ${3:-} auth password
  user "test" there with password "secret" is "$(id -un)" here
  options keep fetchall no rewrite sslproto '' mda "/bin/sh -c 'cat > /dev/null'"
RC
  chmod 600 "$1"
}

seconds_of() {  # command...: runs it (output to $work/last.out), prints the seconds
  local start end
  start=$(date +%s.%N)
  "$@" > "$work/last.out" 2>&1 || { echo "failed: $*" >&2; tail -5 "$work/last.out" >&2; }
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

check_build() {
  for p in fetchmail bc /usr/bin/python3 /usr/sbin/dovecot; do
    command -v $p > /dev/null || { echo "missing: $p" >&2; exit 2; }
  done
  for f in "$build/lib/libkvws2.so" "$build/lib/libKvlsp.so" "$build/bin/kvcatalog" "$build/bin/kvreg" \
           "$build/lib/libcss3rdem.so"; do
    [ -e "$f" ] || { echo "missing: $f" >&2; exit 2; }
  done
  unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
}
