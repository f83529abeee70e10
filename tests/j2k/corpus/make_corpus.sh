#!/usr/bin/env bash
# Builds the JPEG 2000 peer corpus: code-streams made by independent encoders
# (opj_compress, and grk_compress where installed) across the feature matrix, plus
# fixtures rewritten by make_fixtures.py (packed headers, interleaved tile-parts,
# truncations, byte patches), and reference decodes by opj_decompress (PGX, one
# file per component).
#
# usage: make_corpus.sh OUTDIR [--small]
#   --small  only the cases committed in tests/data/j2k/corpus (small images)
# Writes OUTDIR/src (source images), OUTDIR/*.j2k, OUTDIR/ref/<name>_<c>.pgx and
# OUTDIR/MANIFEST (name, kind, source image, options; kind is peer, fixture or
# damaged; "noref" marks streams opj_decompress refuses). The corpus depends only on
# these scripts and the encoders: a corpus in OUTDIR made from the same ones (its
# OUTDIR/STAMP) is kept as it is, so that the builds of one checkout can share one.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?usage: make_corpus.sh OUTDIR [--small]}
small=0
[ "${2:-}" = "--small" ] && small=1
command -v opj_compress >/dev/null || { echo "make_corpus: opj_compress missing (libopenjp2-tools)" >&2; exit 2; }
command -v opj_decompress >/dev/null || { echo "make_corpus: opj_decompress missing" >&2; exit 2; }

# What the corpus is made from: these scripts, the peers' programs and their library.
stamp=$({
  cat "$here/make_corpus.sh" "$here/make_images.py" "$here/make_fixtures.py"
  echo "small=$small"
  for tool in opj_compress opj_decompress grk_compress; do
    path=$(command -v "$tool") || continue
    sha256sum "$path"
    "$path" -h 2>&1 | grep -i "library" || true
  done
} | sha256sum | cut -d' ' -f1)
mkdir -p "$(dirname "$out")"
# One maker at a time per folder; the others then find it made.
exec 9>"$out.lock"
flock 9
if [ -f "$out/STAMP" ] && [ "$(cat "$out/STAMP")" = "$stamp" ]; then
  echo "make_corpus: $(wc -l <"$out/MANIFEST") streams in $out, made earlier from these scripts and peers"
  exit 0
fi
rm -rf "$out/src" "$out/ref" "$out/MANIFEST" "$out/MANIFEST.fix" "$out/STAMP"
find "$out" -maxdepth 1 -name '*.j2k' -delete 2>/dev/null || true
mkdir -p "$out/src" "$out/ref"
/usr/bin/python3 "$here/make_images.py" "$out/src" $([ $small -eq 1 ] && echo --small)
manifest="$out/MANIFEST"
: > "$manifest"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Reference decode of one stream; records "noref" when the peer refuses it.
# Damaged streams are decoded with -allow-partial: what the peer makes of them.
reference() {  # name [kind]
  local name=$1 extra=()
  [ "${2:-}" = damaged ] && extra=(-allow-partial)
  rm -f "$work"/r*.pgx
  if opj_decompress -i "$out/$name.j2k" -o "$work/r.pgx" "${extra[@]}" >"$work/log" 2>&1 &&
     ls "$work"/r*.pgx >/dev/null 2>&1; then
    for f in "$work"/r*.pgx; do
      local suffix=${f##*/r}
      suffix=${suffix%.pgx}
      [ -z "$suffix" ] && suffix=_0
      mv "$f" "$out/ref/$name$suffix.pgx"
    done
    echo ok
  else
    echo noref
  fi
}

# One encoder case: name tool image options...
encode() {
  local name=$1 tool=$2 image=$3
  shift 3
  local input=("-i" "$out/src/$image")
  if [ "$image" = s32x24.raw ]; then
    input+=("-F" "32,24,3,8,u@1x1:2x2:2x2")
  fi
  local enc=opj_compress
  if [ "$tool" = grk ]; then
    command -v grk_compress >/dev/null || return 0
    enc=grk_compress
  fi
  if ! "$enc" "${input[@]}" -o "$out/$name.j2k" "$@" >"$work/log" 2>&1 || [ ! -s "$out/$name.j2k" ]; then
    echo "make_corpus: $enc failed for $name: $*" >&2
    cat "$work/log" >&2
    exit 1
  fi
  local ref
  ref=$(reference "$name")
  printf '%s\tpeer\t%s\t%s\t%s\t%s\n' "$name" "$image" "$tool" "$*" "$ref" >>"$manifest"
}

# --- The committed set: small images, every feature at least once --------------
# Whole-image features.
encode lossless_g17        opj g17x13.pgm  -n 3
encode lossless_g33        opj g33x25.pgm  -n 3
encode lossy97_g33         opj g33x25.pgm  -n 3 -I -r 8
encode lossless_c24        opj c24x17.ppm  -n 3
encode lossy97_c24         opj c24x17.ppm  -n 3 -I -q 32
encode nomct_c24           opj c24x17.ppm  -n 2 -mct 0
encode prog_lrcp           opj c24x17.ppm  -n 3 -p LRCP -r 16,4,1
encode prog_rlcp           opj c24x17.ppm  -n 3 -p RLCP -r 16,4,1
encode prog_rpcl           opj c24x17.ppm  -n 3 -p RPCL -r 16,4,1 -c [8,8],[8,8],[8,8]
encode prog_pcrl           opj c24x17.ppm  -n 3 -p PCRL -r 16,4,1 -c [8,8],[8,8],[8,8]
encode prog_cprl           opj c24x17.ppm  -n 3 -p CPRL -r 16,4,1
encode precincts_g33       opj g33x25.pgm  -n 3 -c [16,16],[8,8],[4,4] -b 4,4
encode tiles_g33           opj g33x25.pgm  -n 2 -t 16,8
encode offsets_g33         opj g33x25.pgm  -n 2 -t 16,16 -d 7,5 -T 3,2
encode poc_c24             opj c24x17.ppm  -n 3 -r 8,1 -POC T0=0,0,1,2,3,CPRL/T0=0,0,2,3,3,LRCP
# opj_compress writes a POC only into tile headers, and only with tiles.
encode poc97_tiles_c24     opj c24x17.ppm  -n 3 -I -r 8,3,1 -t 16,16 -POC T0=0,0,1,2,3,RLCP/T0=0,0,3,4,3,CPRL
# 2x2 precincts at resolution 1 (1x1 in its bands).
encode precincts2_c24      opj c24x17.ppm  -n 4 -c [8,8] -r 8,1
encode precincts2_97_c24   opj c24x17.ppm  -n 4 -I -c [8,8] -r 8,1 -p RPCL
encode sop_eph_g33         opj g33x25.pgm  -n 3 -r 10,3,1 -SOP -EPH
encode sop_eph_tiles_c24   opj c24x17.ppm  -n 2 -r 6,1 -t 16,16 -SOP -EPH
encode tileparts_r_g33     opj g33x25.pgm  -n 3 -t 16,16 -TP R
encode tileparts_l_c24     opj c24x17.ppm  -n 2 -r 8,1 -t 16,16 -TP L -SOP -EPH
encode tileparts_c_c24     opj c24x17.ppm  -n 2 -t 16,16 -TP C
encode plt_tlm_g33         opj g33x25.pgm  -n 3 -t 16,16 -PLT -TLM
encode layers_g33          opj g33x25.pgm  -n 3 -r 30,12,5,2,1
encode subsampled_s32      opj s32x24.raw  -n 2
encode roi_g33             opj g33x25.pgm  -n 3 -ROI c=0,U=4
encode bits12_g33          opj g12b33x25.pgm -n 3
encode bits16_g33          opj g16b33x25.pgm -n 3
encode bits16_lossy_g33    opj g16b33x25.pgm -n 3 -I -r 6
for m in 1 2 4 8 16 32 63; do
  encode "modes${m}_g33"   opj g33x25.pgm  -n 3 -M $m -r 20,6,1
done
# Single-resolution streams: code-block samples equal the source image minus the
# level shift, so a test can cut a block out and check it against the image.
encode cb_plain_g33        opj g33x25.pgm  -n 1 -b 16,16
encode cb_layers_g33       opj g33x25.pgm  -n 1 -b 16,16 -r 12,4,1
encode cb_rows5_g40        opj g40x5.pgm   -n 1 -b 64,64
encode cb_big_g64          opj g64x64.pgm  -n 1 -b 64,64
encode cb_bits16_g33       opj g16b33x25.pgm -n 1 -b 32,32
for m in 1 2 4 8 16 32 3 5 17 48 63; do
  encode "cb_modes${m}_g33" opj g33x25.pgm -n 1 -b 16,16 -M $m -r 12,4,1
done
encode cb_sop_eph_g33      opj g33x25.pgm  -n 1 -b 16,16 -r 12,4,1 -SOP -EPH
encode grk_lossless_c24    grk c24x17.ppm  -n 3
encode grk_modes63_g33     grk g33x25.pgm  -n 3 -M 63 -r 20,6,1

# --- The larger matrix: bigger images, tiles and everything combined ------------
if [ $small -eq 0 ]; then
  for img in g64x64.pgm g128x96.pgm c64x48.ppm c127x95.ppm; do
    b=${img%.*}
    for p in LRCP RLCP RPCL PCRL CPRL; do
      encode "full_${b}_${p}"      opj $img -n 4 -p $p -r 40,10,1 -c [32,32],[16,16] -t 48,40 -SOP -EPH
      encode "full_${b}_${p}_97"   opj $img -n 5 -p $p -I -q 28,36 -d 3,2 -T 1,1 -t 40,36 -TP R -PLT -TLM
    done
    # Every progression feature with both kernels, tiles and several layers.
    for k in 53 97; do
      kf=()
      [ $k = 97 ] && kf=(-I)
      for p in LRCP RLCP RPCL PCRL CPRL; do
        encode "prog_${b}_${p}_$k"   opj $img -n 4 -p $p "${kf[@]}" -r 40,10,1 -c [32,32],[16,16] -t 48,40 -SOP -EPH
        # opj_compress splits layer-major orders into tile-parts by resolution
        # wrongly (its own decoder reads them as noise): position orders only.
        case $p in RPCL|PCRL|CPRL)
          encode "tp_${b}_${p}_$k"   opj $img -n 5 -p $p "${kf[@]}" -r 30,8,1 -t 40,36 -TP R -PLT -TLM ;;
        esac
        encode "prec2_${b}_${p}_$k"  opj $img -n 6 -p $p "${kf[@]}" -r 20,5,1 -c [32,32] -t 64,48
      done
      for tp in L C; do
        encode "tp${tp}_${b}_$k"     opj $img -n 4 "${kf[@]}" -r 20,5,1 -t 32,32 -TP $tp -SOP -EPH
      done
      encode "poc2_${b}_$k"          opj $img -n 4 "${kf[@]}" -r 30,8,1 -t 48,40 \
        -POC T0=0,0,1,3,3,RLCP/T0=0,0,3,5,3,CPRL
      encode "poc3_${b}_$k"          opj $img -n 4 "${kf[@]}" -r 30,8,1 -t 32,32 -c [16,16] \
        -POC T0=0,0,1,2,3,LRCP/T0=2,0,2,5,3,RPCL/T0=0,0,3,5,3,PCRL
      encode "pocplt_${b}_$k"        opj $img -n 4 "${kf[@]}" -r 30,8,1 -t 48,40 -PLT -TLM -SOP -EPH \
        -POC T0=0,0,2,5,1,CPRL/T0=0,1,3,5,3,LRCP
    done
    for m in 1 2 4 8 16 32 63; do
      encode "full_${b}_modes$m"   opj $img -n 4 -M $m -r 30,8,1 -b 16,32
      encode "grk_${b}_modes$m"    grk $img -n 4 -M $m -r 30,8,1 -b 32,16
    done
    encode "full_${b}_roi"         opj $img -n 4 -ROI c=0,U=6 -I -r 10
  done
  encode full_s32_rpcl              opj s32x24.raw -n 3 -p RPCL -r 8,1
fi

# --- Fixtures rewritten from peer streams (never through our decoder) ----------
/usr/bin/python3 "$here/make_fixtures.py" "$out" "$small" >>"$manifest.fix"
while IFS=$'\t' read -r name kind source how; do
  ref=$(reference "$name" "$kind")
  if [ "$kind" = fixture ]; then
    # A rewritten stream must decode to exactly what its source decodes to.
    for f in "$out/ref/${source}"_*.pgx; do
      g="$out/ref/${name}_${f##*/${source}_}"
      cmp -s "$f" "$g" || { echo "make_corpus: fixture $name differs from $source" >&2; exit 1; }
    done
  fi
  printf '%s\t%s\t%s\t-\t%s\t%s\n' "$name" "$kind" "$source" "$how" "$ref" >>"$manifest"
done <"$manifest.fix"
rm -f "$manifest.fix"
echo "$stamp" >"$out/STAMP"
echo "make_corpus: $(wc -l <"$manifest") streams in $out"
