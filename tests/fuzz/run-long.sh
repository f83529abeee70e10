#!/usr/bin/env bash
# Longer fuzzing with random seeds, for a developer before submitting a change to a parser
# (CI replays each committed corpus and fuzzes a few seconds with a fixed seed only).
#
#   tests/fuzz/run-long.sh BUILD [SECONDS] [REGEX]
#
# BUILD is a build folder configured with -DKV_FUZZ=ON (clang; see test.sh). Each fuzz target
# whose test name matches REGEX (default: all) runs SECONDS (default 300) with a random seed
# over its committed corpus and a scratch folder. New inputs and findings stay in
# BUILD/fuzz-long/<target>/; a finding is printed with its path. Put a finding into the
# target's committed corpus together with the fix. Exit status 1 when any target found one.
set -euo pipefail
build=${1:?usage: tests/fuzz/run-long.sh BUILD [SECONDS] [REGEX]}
seconds=${2:-300}
regex=${3:-.}
build=$(cd "$build" && pwd)
out=$build/fuzz-long
mkdir -p "$out"

# The targets and their committed corpora, as ctest runs them.
mapfile -t targets < <(ctest --test-dir "$build" --show-only=json-v1 -L fuzz | /usr/bin/python3 -c '
import json, re, sys
for t in json.load(sys.stdin)["tests"]:
    if not re.search(sys.argv[1], t["name"]):
        continue
    cmd = t["command"]
    exe = next(a for a in cmd if "/fuzz/" in a and not a.startswith("-"))
    dirs = [a for a in cmd[cmd.index(exe) + 1:] if not a.startswith("-") and "/fuzz-work/" not in a]
    print("\t".join([t["name"][len("fuzz."):], exe] + dirs))
' "$regex")
[ ${#targets[@]} -gt 0 ] || { echo "run-long.sh: no fuzz target in $build matches '$regex' (built with -DKV_FUZZ=ON?)" >&2; exit 2; }

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
for line in "${targets[@]}"; do
  IFS=$'\t' read -r -a f <<<"$line"
  name=${f[0]} exe=${f[1]}
  work=$out/$name
  mkdir -p "$work/new"
  echo "== $name: ${seconds}s, corpus ${f[*]:2}"
  if ! "$exe" -seed=0 -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
      -artifact_prefix="$work/" "$work/new" "${f[@]:2}" >"$work/log.txt" 2>&1; then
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
