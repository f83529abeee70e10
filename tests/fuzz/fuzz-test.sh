#!/usr/bin/env bash
# One fuzz target as ctest runs it (see kv_add_fuzzer):
#   tests/fuzz/fuzz-test.sh WORK FUZZER [OPTIONS...] [CORPUS...]
# empties the scratch folder WORK, where libFuzzer keeps the inputs it finds (its
# first corpus folder), then runs FUZZER with it before the committed corpus, so that
# every run starts from the committed corpus alone.
set -euo pipefail
work=${1:?usage: fuzz-test.sh WORK FUZZER [OPTIONS...] [CORPUS...]}
fuzzer=${2:?usage: fuzz-test.sh WORK FUZZER [OPTIONS...] [CORPUS...]}
shift 2
rm -rf "$work"
mkdir -p "$work"
# Addresses change from run to run, and the fuzzer feeds the values its targets
# compare, pointers among them, back into its mutations: the same seed takes the
# same road only with them fixed (address randomisation off, where allowed).
if setarch "$(uname -m)" -R true 2>/dev/null; then
  exec setarch "$(uname -m)" -R "$fuzzer" "$work" "$@"
fi
exec "$fuzzer" "$work" "$@"
