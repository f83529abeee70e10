# Pieces shared by the provider's benchmarks (sourced): a work folder removed at exit
# with the processes started into `pids`, an nginx origin, and the figures' helpers.

unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

# bench_work TAG: makes $work and ends every pid in $pids at exit.
bench_work() {
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  chmod 755 "$work"
  pids=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

# start_nginx ADDRESS:PORT: serves $work/www there, in the background.
start_nginx() {
  local user=""
  [ "$(id -u)" = 0 ] && user="user root root;"
  mkdir -p "$work/nginx/logs"
  cat > "$work/nginx/nginx.conf" <<CONF
$user
daemon off;
worker_processes 1;
error_log $work/nginx/logs/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/b; proxy_temp_path $work/nginx/p; fastcgi_temp_path $work/nginx/f;
  uwsgi_temp_path $work/nginx/u; scgi_temp_path $work/nginx/s;
  server { listen $1; root $work/www; }
}
CONF
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  pids+=($!)
}

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
rps() { awk '/Requests\/sec/ {print $2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "n/a" }'; }

# need FILE...: each is there, else the script ends.
need() { for f in "$@"; do [ -e "$f" ] || { echo "missing: $f" >&2; exit 2; }; done; }

# provider_root TAG: $work, a KV_ROOT with the provider in the catalog and the
# parental-control store as setup writes it, free proxy ports, $preload.
provider_root() {
  need "$build/lib/libkvws2.so" "$build/lib/libKvlsp.so" "$build/bin/kvcatalog" "$build/bin/KvClient" \
       "$build/bin/kvinitstore"
  bench_work "$1"
  export KV_ROOT=$work/root
  export KV_PROXY_PORT=$(free_port) KV_PASSTHROUGH_PORT=$(free_port)
  "$build/bin/kvcatalog" install "$build/lib/libKvlsp.so"
  "$build/bin/kvinitstore" > /dev/null
  preload="$build/lib/libkvws2.so"
}
