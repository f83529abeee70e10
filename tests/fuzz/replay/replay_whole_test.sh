#!/usr/bin/env bash
# usage: replay_whole_test.sh FUZZ_TEST_SH PROBE
# Runs the probe target as ctest runs a fuzz target with an input cap of 4096 bytes, over
# a committed corpus of inputs below, at and past the cap (the largest as large as the
# largest input committed). Every committed input must reach the target whole.
set -euo pipefail
fuzz_test=$1 probe=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus/nested"
sizes=(1 4096 4097 19339 76525)
for n in "${sizes[@]}"; do
  head -c "$n" /dev/urandom >"$work/corpus/input-$n"
done
# Inputs in a folder below the corpus folder are committed inputs too.
head -c 5000 /dev/urandom >"$work/corpus/nested/input-5000"
sizes+=(5000)
export KV_FUZZ_PROBE_LOG=$work/sizes.log
bash "$fuzz_test" "$work/scratch" "$probe" -seed=1 -runs=50 -reload=0 -max_len=4096 -timeout=30 "$work/corpus"
failed=0
for n in "${sizes[@]}"; do
  if ! grep -qx "$n" "$KV_FUZZ_PROBE_LOG"; then
    echo "replay_whole_test: the committed input of $n bytes did not reach the target whole" >&2
    failed=1
  fi
done
# The fuzzing that follows keeps the cap: every input after the one replayed last (the
# nested one, last by its path) is within it.
after=$(awk 'seen { print } $1 == 5000 { seen = 1 }' "$KV_FUZZ_PROBE_LOG")
if [ -z "$after" ]; then
  echo "replay_whole_test: the fuzzing after the replay did not run" >&2
  failed=1
fi
over=$(awk '$1 > 4096' <<<"$after" | head -1)
if [ -n "$over" ]; then
  echo "replay_whole_test: the fuzzing ran an input of $over bytes, past its cap of 4096" >&2
  failed=1
fi
exit $failed
