#!/usr/bin/env bash
# Installs what is missing, builds the product (release) and starts the proxy in the
# foreground. Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_TESTS=OFF
cmake --build build -j"$(nproc)"
# A fresh machine gets a disabled parental-control store, so that nothing is blocked.
build/bin/kvinitstore
# The Windows keys that the user interface's tuner reads, where they are missing.
if [ -x build/bin/kvseedwin ]; then build/bin/kvseedwin; fi
if [ -x build/bin/KvClient ]; then
  exec build/bin/KvClient -ok "$@"
fi
echo "Built into build/. The proxy program is not part of this build yet."
