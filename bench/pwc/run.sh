#!/usr/bin/env bash
# PWC decode against giflib on the same pictures: median CPU time of each, and
# how many times faster PWC is (giflib / PWC). Builds nothing.
#   bench/pwc/run.sh [path/to/pwc_bench] [repetitions]
set -euo pipefail
bin=${1:-build/bench/pwc_bench}
reps=${2:-9}
[[ -x $bin ]] || { echo "no benchmark binary at $bin" >&2; exit 1; }
"$bin" --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true \
  --benchmark_format=csv 2>/dev/null |
  awk -F, '
    $1 ~ /_median"$/ {
      split($1, p, "[/_\"]+")  # "", BM, PwcDecode|GifDecode, bits, median
      t = $4; if ($5 ~ /us/) t /= 1000; else if ($5 ~ /ns/) t /= 1e6
      ms[p[3], p[4]] = t
      if (!(p[4] in seen)) { seen[p[4]] = 1; order[++n] = p[4] }
    }
    END {
      printf "%4s %10s %10s %8s\n", "bits", "PWC ms", "giflib ms", "ratio"
      for (i = 1; i <= n; i++) {
        b = order[i]; pwc = ms["PwcDecode", b]; gif = ms["GifDecode", b]
        printf "%4s %10.3f %10.3f %7.2fx\n", b, pwc, gif, (pwc > 0 ? gif / pwc : 0)
      }
    }'
