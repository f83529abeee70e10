#!/usr/bin/env bash
# Installs what is missing, builds the product (release) and starts the proxy in the
# foreground; the proxy says where it listens and where its data and log are. Stop it
# with Ctrl-C.
#
#   ./run.sh                 the proxy alone: it sends requests straight to the web sites
#   ./run.sh --accelerated   also the accelerator service stand-in (tools/kv_accel_server.py)
#                            with its image tools, and the proxy's configuration pointed at it
#   ./run.sh --build-only    installs what is missing and builds (build/, with the setup
#                            bundle that KvrSetup installs), starts nothing
#
# Packages are installed as root, through sudo for another user (scripts/install-deps
# --product). KV_BUILD=<folder> starts the programs of a build that exists (nothing
# installed or built). KV_LOG (default on), KV_ROOT, KV_PROXY_PORT and the other
# settings of the README pass through; KV_ACCEL_PORT chooses the stand-in's port
# (default: a free one).
set -euo pipefail
cd "$(dirname "$0")"
accelerated=0
build_only=0
for arg in "$@"; do
  case $arg in
    --accelerated) accelerated=1 ;;
    --build-only) build_only=1 ;;
    -h | --help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown option $arg (see ./run.sh --help)" >&2; exit 2 ;;
  esac
done
build=${KV_BUILD:-build}
if [ -z "${KV_BUILD:-}" ]; then
  scripts/install-deps --product
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_TESTS=OFF
  cmake --build build -j"$(nproc)"
fi
if [ "$build_only" = 1 ]; then
  echo "run.sh: the build is in $build (programs in $build/bin, the setup bundle in $build/setup-bundle)"
  exit 0
fi
for program in KvClient kvinitstore; do
  [ -x "$build/bin/$program" ] || { echo "run.sh: $build/bin/$program is missing" >&2; exit 1; }
done
export KV_LOG=${KV_LOG:-on}
# A fresh machine gets a disabled parental-control store, so that nothing is blocked.
"$build/bin/kvinitstore"
# The Windows keys that the user interface's tuner reads, where they are missing.
if [ -x "$build/bin/kvseedwin" ]; then "$build/bin/kvseedwin"; fi

if [ "$accelerated" = 1 ]; then
  [ -x "$build/bin/pwcenc" ] || { echo "run.sh: $build/bin/pwcenc (the PWC encoder) is missing" >&2; exit 1; }
  out=$(mktemp "${TMPDIR:-/tmp}/kv-accel.XXXXXX")
  # The stand-in ends with the proxy, which takes this shell's place below.
  /usr/bin/python3 tools/kv_accel_server.py --port "${KV_ACCEL_PORT:-0}" --pwcenc "$build/bin/pwcenc" \
    --lifetime 0 >"$out" 2>&1 &
  port=
  for _ in $(seq 100); do
    port=$(sed -n 's/^listening on \([0-9]*\)$/\1/p' "$out")
    [ -n "$port" ] && break
    kill -0 $! 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$port" ]; then
    echo "run.sh: the accelerator service stand-in did not start:" >&2
    cat "$out" >&2
    exit 1
  fi
  rm -f "$out"
  # The proxy's stored configuration names the stand-in (see "Configuration" in README.md);
  # request headers go to it compressed.
  "$build/bin/kvcfg" write <<CFG
[legacy]
Proxy0="127.0.0.1"
Port=$port
Hzip=1
CFG
  echo "run.sh: accelerator service stand-in on 127.0.0.1:$port (it fetches pages of this machine only)"
fi
exec "$build/bin/KvClient" -ok
