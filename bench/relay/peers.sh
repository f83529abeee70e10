# The origin and the proxies of the relay benchmarks, sourced by their scripts: each
# start_NAME starts one program in the background on a free loopback port and records
# its port and process id in port_of[NAME] and pid_of[NAME]. Needs $work (a folder the
# caller removes) and $kvclient.
declare -A port_of pid_of
peer_pids=()
peers_cleanup() {
  for p in "${peer_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.1; done; return 1; }
started() {  # name port
  port_of[$1]=$2
  pid_of[$1]=$!
  peer_pids+=($!)
  wait_port "$2" || { echo "$1 did not start:" >&2; cat "$work/$1.out" >&2 2>/dev/null; return 1; }
}
# CPU time (user + system, all threads and reaped children) of a process, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 + $16 + $17 }' "/proc/$1/stat"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
hz=$(getconf CLK_TCK)
# KV_BENCH_PROXY_CPUS (a taskset list such as "2,3") gives every proxy, all its threads,
# the same cores; KV_BENCH_CLIENT_CPUS gives nginx and wrk theirs. Unset: no pinning.
proxy_cpus=${KV_BENCH_PROXY_CPUS:+taskset -c $KV_BENCH_PROXY_CPUS}
client_cpus=${KV_BENCH_CLIENT_CPUS:+taskset -c $KV_BENCH_CLIENT_CPUS}

# nginx serving $work/www; its port is $np. Arguments: the sizes of the objects
# (small.bin first, then large.bin, then medium.bin).
start_nginx() {
  mkdir -p "$work/www" "$work/tmp"
  head -c "${1:-1024}" /dev/urandom > "$work/www/small.bin"
  [ -n "${2:-}" ] && head -c "$2" /dev/urandom > "$work/www/large.bin"
  [ -n "${3:-}" ] && head -c "$3" /dev/urandom > "$work/www/medium.bin"
  chmod -R a+rX "$work/www"
  np=$(free_port)
  cat > "$work/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
$( [ "$(id -u)" = 0 ] && echo "user root;" )
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/tmp/body; proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fcgi; uwsgi_temp_path $work/tmp/uwsgi; scgi_temp_path $work/tmp/scgi;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$np; root $work/www; }
}
CONF
  $client_cpus nginx -e "$work/nginx-error.log" -p "$work" -c "$work/nginx.conf" > "$work/nginx.out" 2>&1 &
  started nginx "$np"
}

# KvClient with its log switch ($1: on or off), as $2 (default KvClient) from the program
# $3 (default $kvclient). Its data (the URL cache) lives in KV_BENCH_DATA (a folder per
# name below it), by default below build/ on the checkout's disk, so that its disk writes
# are measured as users meet them (a tmpfs would hide them).
start_kvclient() {
  local name=${2:-KvClient} program=${3:-$kvclient} kp
  local kvroot=${KV_BENCH_DATA:-$root/build/bench-relay-kvroot}/$name
  rm -rf "$kvroot"
  mkdir -p "$kvroot"
  KV_ROOT="$kvroot" "$(dirname "$program")/kvinitstore" >/dev/null
  kp=$(free_port)
  KV_ROOT="$kvroot" KV_PROXY_PORT=$kp KV_PASSTHROUGH_PORT=$(free_port) KV_LOG=${1:-off} \
    KV_CONFIG_URL=http://127.0.0.1:1/cfg.html $proxy_cpus "$program" -ok > "$work/$name.out" 2>&1 &
  started "$name" "$kp"
}
# KV_BENCH_BEFORE names another build's KvClient: it runs beside as "before".
start_before() {
  [ -n "${KV_BENCH_BEFORE:-}" ] || return 1
  start_kvclient "$1" before "$KV_BENCH_BEFORE"
}
start_tinyproxy() {
  local tp
  tp=$(free_port)
  cat > "$work/tinyproxy.conf" <<CONF
Port $tp
Listen 127.0.0.1
Timeout 600
MaxClients 256
LogLevel Critical
LogFile "$work/tinyproxy.log"
PidFile "$work/tinyproxy.pid"
Allow 127.0.0.1
$( [ "$(id -u)" = 0 ] && printf 'User root\nGroup root\n' )
CONF
  $proxy_cpus tinyproxy -d -c "$work/tinyproxy.conf" > "$work/tinyproxy.out" 2>&1 &
  started tinyproxy "$tp"
}
# privoxy as Debian configures it (its actions and filters), logging to $work.
start_privoxy() {
  local pp
  pp=$(free_port)
  sed -e "/^listen-address /d" -e "s#^logdir .*#logdir $work#" /etc/privoxy/config > "$work/privoxy.conf"
  echo "listen-address 127.0.0.1:$pp" >> "$work/privoxy.conf"
  $proxy_cpus /usr/sbin/privoxy --no-daemon "$work/privoxy.conf" > "$work/privoxy.out" 2>&1 &
  started privoxy "$pp"
}
# squid as Debian configures it (its cache in memory only).
start_squid() {
  local sp
  sp=$(free_port)
  sed -e "s/^http_port .*/http_port 127.0.0.1:$sp/" /etc/squid/squid.conf > "$work/squid.conf"
  printf 'pid_filename %s/squid.pid\n' "$work" >> "$work/squid.conf"
  $proxy_cpus squid -N -f "$work/squid.conf" > "$work/squid.out" 2>&1 &
  started squid "$sp"
}
peak_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }
