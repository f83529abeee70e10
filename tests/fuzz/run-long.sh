#!/usr/bin/env bash
# Longer fuzzing with random seeds, for a developer before submitting a change to a parser
# (CI replays each committed corpus and runs a fixed number of inputs from a fixed seed only).
#
#   tests/fuzz/run-long.sh BUILD [SECONDS] [REGEX]
#
# BUILD is a build folder configured with -DKV_FUZZ=ON (clang; see test.sh). Each fuzz target
# whose test name matches REGEX (default: all) runs SECONDS (default 300) with a random seed
# over its committed corpus and a scratch folder, with the input cap ctest gives it; an input
# slower than 10 s is a finding too (every input within a target's bounds runs in a few
# seconds at most under the sanitizers; ctest's limit is 30 s). New inputs and findings stay in
# BUILD/fuzz-long/<target>/; a finding is printed with its path. Put a finding into the
# target's committed corpus together with the fix. Exit status 1 when any target found one.
set -euo pipefail
build=${1:?usage: tests/fuzz/run-long.sh BUILD [SECONDS] [REGEX]}
seconds=${2:-300}
regex=${3:-.}
build=$(cd "$build" && pwd)
out=$build/fuzz-long
mkdir -p "$out"

# The targets, their input cap and their committed corpora, as ctest runs them
# (tests/fuzz/fuzz-test.sh WORK FUZZER OPTIONS... CORPUS...).
mapfile -t targets < <(ctest --test-dir "$build" --show-only=json-v1 -L fuzz | /usr/bin/python3 -c '
import json, re, sys
for t in json.load(sys.stdin)["tests"]:
    if not re.search(sys.argv[1], t["name"]):
        continue
    cmd = t["command"]
    at = next(i for i, a in enumerate(cmd) if a.endswith("/fuzz-test.sh"))
    exe, rest = cmd[at + 2], cmd[at + 3:]
    max_len = next((a for a in rest if a.startswith("-max_len=")), "-max_len=0")
    dirs = [a for a in rest if not a.startswith("-")]
    print("\t".join([t["name"][len("fuzz."):], exe, max_len] + dirs))
' "$regex")
[ ${#targets[@]} -gt 0 ] || { echo "run-long.sh: no fuzz target in $build matches '$regex' (built with -DKV_FUZZ=ON?)" >&2; exit 2; }

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
for line in "${targets[@]}"; do
  IFS=$'\t' read -r -a f <<<"$line"
  name=${f[0]} exe=${f[1]} max_len=${f[2]}
  work=$out/$name
  mkdir -p "$work/new"
  echo "== $name: ${seconds}s, corpus ${f[*]:3}"
  if ! "$exe" -seed=0 -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 "$max_len" \
      -artifact_prefix="$work/" "$work/new" "${f[@]:3}" >"$work/log.txt" 2>&1; then
    failed+=("$name")
    echo "   FOUND: $(ls -t "$work"/crash-* "$work"/timeout-* "$work"/oom-* "$work"/leak-* 2>/dev/null | head -1) (log $work/log.txt)"
  else
    echo "   $(grep -E '^Done [0-9]+ runs' "$work/log.txt" | tail -1)"
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "run-long.sh: findings in: ${failed[*]}"
  exit 1
fi
echo "run-long.sh: no findings"
