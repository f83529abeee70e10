#!/usr/bin/env bash
# PWC decode against giflib on the same pictures: median CPU time of each, and how
# many times faster PWC is (giflib / PWC). The synthetic pictures of the benchmark,
# then real photo GIFs made here from mate-backgrounds by ImageMagick (scaled to 640
# pixels wide, 64, 128 and 256 colours, Floyd-Steinberg dithered; the script installs
# imagemagick and mate-backgrounds when they are missing). Builds nothing.
# For the photo GIFs also the binary decisions PWC codes per pixel, the time of the range
# coder alone over as many decisions of the same entropy ("coder alone"), and the ratio
# to giflib that a decoder doing nothing but that would reach ("bound").
#   bench/pwc/run.sh [path/to/pwc_bench] [repetitions]
set -euo pipefail
bin=${1:-build/bench/pwc_bench}
reps=${2:-9}
[[ -x $bin ]] || { echo "no benchmark binary at $bin" >&2; exit 1; }
photos=/usr/share/backgrounds/mate/nature
if ! command -v convert >/dev/null || [ ! -d "$photos" ]; then
  apt-get install -y -qq imagemagick mate-backgrounds >/dev/null
fi
gifs=$(mktemp -d /tmp/kvpwcgifs.XXXXXX)
trap 'rm -rf "$gifs"' EXIT
for photo in Aqua Dune Garden LadyBird; do
  for colours in 64 128 256; do
    convert "$photos/$photo.jpg" -resize 640x -dither FloydSteinberg -colors "$colours" \
      "$gifs/${photo,,}$colours.gif"
  done
done
KV_PWC_GIFS=$gifs "$bin" --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true \
  --benchmark_format=csv 2>/dev/null |
  awk -F, '
    NR == 1 || $1 == "name" { for (i = 1; i <= NF; i++) if ($i ~ /decisions\/px/) dcol = i; next }
    $1 ~ /_median"$/ {
      split($1, p, "[/\"]+")  # "", BM_PwcDecode|BM_GifDecode|BM_PwcFile|BM_GifFile, picture_median
      sub(/_median$/, "", p[3])
      t = $4; if ($5 ~ /us/) t /= 1000; else if ($5 ~ /ns/) t /= 1e6
      kind = (p[2] ~ /Pwc/) ? "pwc" : (p[2] ~ /Coder/) ? "coder" : "gif"
      ms[kind, p[3]] = t
      if (kind == "pwc" && dcol) dpp[p[3]] = $dcol
      if (!(p[3] in seen)) { seen[p[3]] = 1; order[++n] = p[3] }
    }
    END {
      printf "%-14s %10s %10s %8s %13s %14s %8s\n", "picture", "PWC ms", "giflib ms", "ratio", "decisions/px",
        "coder alone ms", "bound"
      for (i = 1; i <= n; i++) {
        b = order[i]; pwc = ms["pwc", b]; gif = ms["gif", b]; coder = ms["coder", b]
        printf "%-14s %10.3f %10.3f %7.2fx %13.2f", b, pwc, gif, (pwc > 0 ? gif / pwc : 0), dpp[b]
        if (coder > 0) printf " %14.3f %7.2fx", coder, gif / coder
        printf "\n"
      }
    }'
