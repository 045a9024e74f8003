#!/usr/bin/env bash
# Measures how detectable messages hidden in JPEG pictures are: builds the
# JPEG photo set (bench/photoset.py --jpeg: Debian's scikit-image sample
# photos and Plasma's photo wallpapers at qualities 75, 85 and 95), then
# runs build/bench/jpeg_stealth, which simulates the change rule at each
# payload, runs the coefficient detectors of detect/ (the calibrated ones
# through libjpeg) and prints held-out detection at zero false positives
# on the training half, the AUC, and the stealth budget.
#
#   bench/jpeg_stealth.sh                    simulation only (a few minutes)
#   bench/jpeg_stealth.sh --speckler PATH    also hide with PATH's S command
#   bench/jpeg_stealth.sh --full             the same with this checkout's
#
# Options: --payloads "P P ..." (bits per carrier), --qualities "Q ..."
# (S hides only in the pictures of these qualities; default all), --work
# DIR (photo set, stego pictures and builds; default
# /tmp/speckler-jpeg-stealth, reused). The program is copied into DIR
# first, so a rebuild during the run changes nothing; stego pictures of
# another program are thrown away. S hides only in the held-out half: the
# training half sets thresholds from its covers alone. The report is also
# written to WORK/report.txt, every score to WORK/scores.tsv.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
work=/tmp/speckler-jpeg-stealth
speckler=
full=0
payloads="0.005 0.01 0.02 0.05 0.1 0.2"
qualities=
while [ $# -gt 0 ]; do
  case $1 in
    --full) full=1 ;;
    --speckler) speckler=$(realpath "$2"); shift ;;
    --payloads) payloads=$2; shift ;;
    --qualities) qualities=$2; shift ;;
    --work) work=$2; shift ;;
    *) echo "usage: $0 [--full] [--speckler PATH] [--payloads \"P ...\"] [--qualities \"Q ...\"] [--work DIR]" >&2
       exit 2 ;;
  esac
  shift
done
mkdir -p "$work"
work=$(realpath "$work")
jobs=$(nproc 2>/dev/null || echo 2)

# The photographs come from Debian packages only.
source "$here/scripts/packages.sh"
needpackages $BUILD_PACKAGES python3-skimage plasma-workspace-wallpapers python3-numpy python3-pil

build=$work/build
echo "== building the measurement tool in $build"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
targets=(jpeg_stealth)
if [ "$full" = 1 ] && [ -z "$speckler" ]; then
  targets+=(speckler)
  speckler=$build/speckler/speckler
fi
cmake --build "$build" -j"$jobs" --target "${targets[@]}" >/dev/null

set_dir=$work/photos
if [ ! -f "$set_dir/manifest.tsv" ]; then
  echo "== building the JPEG photo set in $set_dir"
  /usr/bin/python3 "$here/bench/photoset.py" --jpeg "$set_dir"
fi

# A message of payload bits per carrier: payload * carriers / 8 bytes
# (carriers: the sealed column of C), less what S adds to the bits it
# hides: 44 bytes of sealing and length and the 16-byte salt.
overhead=60
password=stealth-bench-password
hide() {  # payload
  local p=$1 out=$work/stego/speckler/$1 name half quality carriers bytes msg
  mkdir -p "$out" "$work/msg/$p"
  tail -n +2 "$set_dir/manifest.tsv" | while IFS=$'\t' read -r name _ half _ _ _ _ quality _; do
    [ "$half" = test ] || continue
    [ -z "$qualities" ] || [[ " $qualities " == *" $quality "* ]] || continue
    [ -f "$out/$name.jpg" ] && continue
    carriers=$("$prog" C "$set_dir/$name.jpg" | awk '$1 == 1 { print $3 }')
    bytes=$(awk -v p="$p" -v n="$carriers" -v o="$overhead" 'BEGIN { printf "%d", p * n / 8 - o }')
    [ "$bytes" -gt 0 ] || continue
    msg=$work/msg/$p/$name
    [ -f "$msg" ] && [ "$(stat -c %s "$msg")" = "$bytes" ] || head -c "$bytes" /dev/urandom >"$msg"
    echo "\"$prog\" S \"$set_dir/$name.jpg\" \"$msg\" \"$out/$name.jpg\" $password"
  done
}
stegos=()
if [ -n "$speckler" ]; then
  prog=$work/speckler
  cp "$speckler" "$prog.new" && mv "$prog.new" "$prog"
  stamp=$work/stego/speckler.program
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$(sha256sum "$prog" | cut -c1-64)" ]; then
    rm -rf "$work/stego/speckler"
    mkdir -p "$work/stego/speckler"
    sha256sum "$prog" | cut -c1-64 >"$stamp"
  fi
  echo "== hiding with $speckler S at payloads $payloads"
  for p in $payloads; do hide "$p"; done | xargs -r -d '\n' -P "$jobs" -I{} sh -c '{} >/dev/null 2>&1 || echo "failed: {}" >&2'
  stegos+=(--stego "speckler=$work/stego/speckler")
fi

echo "== measuring"
"$build/bench/jpeg_stealth" --set "$set_dir" --payloads "$(echo $payloads | tr ' ' ,)" --jobs "$jobs" \
  --scores "$work/scores.tsv" "${stegos[@]}" | tee "$work/report.txt"
