#!/usr/bin/env bash
# One fuzz target as ctest runs it (see kv_add_fuzzer):
#   tests/fuzz/fuzz-test.sh WORK FUZZER [OPTIONS...] [CORPUS...]
# First replays every committed input whole, one by one (the input cap, -max_len, is for
# the inputs the fuzzer makes: libFuzzer cuts the inputs of a corpus folder to it). Then
# empties the scratch folder WORK, where libFuzzer keeps the inputs it finds (its first
# corpus folder), and runs FUZZER with it before the committed corpus, so that every run
# starts from the committed corpus alone.
set -euo pipefail
work=${1:?usage: fuzz-test.sh WORK FUZZER [OPTIONS...] [CORPUS...]}
fuzzer=${2:?usage: fuzz-test.sh WORK FUZZER [OPTIONS...] [CORPUS...]}
shift 2
replay_options=()
corpus=()
for arg in "$@"; do
  case $arg in
    -max_len=* | -runs=* | -seed=* | -reload=*) ;;
    -*) replay_options+=("$arg") ;;
    *) corpus+=("$arg") ;;
  esac
done
# Addresses change from run to run, and the fuzzer feeds the values its targets
# compare, pointers among them, back into its mutations: the same seed takes the
# same road only with them fixed (address randomisation off, where allowed).
run=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
  run=(setarch "$(uname -m)" -R)
fi
if [ ${#corpus[@]} -gt 0 ]; then
  mapfile -d '' inputs < <(find "${corpus[@]}" -type f -print0 | sort -z)
  if [ ${#inputs[@]} -gt 0 ]; then
    echo "fuzz-test.sh: replaying the ${#inputs[@]} committed inputs whole"
    # Given files, libFuzzer runs each once as it is.
    printf '%s\0' "${inputs[@]}" | xargs -0 "${run[@]}" "$fuzzer" "${replay_options[@]}"
  fi
fi
rm -rf "$work"
mkdir -p "$work"
exec "${run[@]}" "$fuzzer" "$work" "$@"
