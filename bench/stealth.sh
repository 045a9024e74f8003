#!/usr/bin/env bash
# Measures how detectable hidden messages are on photographs: builds the
# photo set (bench/photoset.py, from Debian's scikit-image sample photos
# and Plasma's photo wallpapers), then runs build/bench/stealth, which
# simulates low-bit replacement and ±1 changes at each payload, runs every
# detector of detect/ and prints held-out detection at zero false
# positives on the training half, the AUC, and the stealth budget.
#
#   bench/stealth.sh                  simulations only (a few minutes)
#   bench/stealth.sh --full           also speckler S and steghide
#
# Options: --speckler PATH (also hide with PATH's S command, e.g. another
# checkout's build, to measure a changed S), --steghide (also the common
# steganography tool steghide, on BMP covers, installed when missing),
# --payloads "P P ..." (bits per carrier sample), --work DIR (photo set,
# stego pictures and builds; default /tmp/speckler-stealth, reused).
# The report is also written to WORK/report.txt, every score to
# WORK/scores.tsv.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
work=/tmp/speckler-stealth
speckler=
steghide=0
full=0
payloads="0.005 0.01 0.02 0.03 0.05 0.1"
while [ $# -gt 0 ]; do
  case $1 in
    --full) full=1 ;;
    --speckler) speckler=$(realpath "$2"); shift ;;
    --steghide) steghide=1 ;;
    --payloads) payloads=$2; shift ;;
    --work) work=$2; shift ;;
    *) echo "usage: $0 [--full] [--speckler PATH] [--steghide] [--payloads \"P ...\"] [--work DIR]" >&2; exit 2 ;;
  esac
  shift
done
[ "$full" = 1 ] && steghide=1
mkdir -p "$work"
jobs=$(nproc 2>/dev/null || echo 2)

# The photographs come from Debian packages only; steghide is the tool
# compared against, for this measurement only.
source "$here/scripts/packages.sh"
bench=(python3-skimage plasma-workspace-wallpapers python3-numpy python3-pil)
[ "$steghide" = 1 ] && bench+=(steghide)
needpackages $BUILD_PACKAGES "${bench[@]}"

build=$work/build
echo "== building the measurement tool in $build"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
targets=(stealth)
if [ "$full" = 1 ] && [ -z "$speckler" ]; then
  targets+=(speckler)
  speckler=$build/speckler/speckler
fi
cmake --build "$build" -j"$jobs" --target "${targets[@]}" >/dev/null

set_dir=$work/photos
if [ ! -f "$set_dir/manifest.tsv" ]; then
  echo "== building the photo set in $set_dir"
  /usr/bin/python3 "$here/bench/photoset.py" "$set_dir"
fi

# Messages the size of a payload: payload * carriers / 8 bytes, less the
# 44 bytes the sealing adds, so that S carries payload bits per sample;
# steghide gets the same messages.
password=stealth-bench-password
hide() {  # tool payload
  local tool=$1 p=$2 out=$work/stego/$1/$2 name mode w h n bytes
  mkdir -p "$out" "$work/msg/$p"
  tail -n +2 "$set_dir/manifest.tsv" | while IFS=$'\t' read -r name _ _ _ mode w h; do
    [ "$mode" = colour ] && n=$((w * h * 3)) || n=$((w * h))
    bytes=$(awk -v p="$p" -v n="$n" 'BEGIN { printf "%d", p * n / 8 - 44 }')
    [ "$bytes" -gt 0 ] || continue
    msg=$work/msg/$p/$name
    [ -f "$msg" ] && [ "$(stat -c %s "$msg")" = "$bytes" ] || head -c "$bytes" /dev/urandom >"$msg"
    if [ "$tool" = speckler ]; then
      [ -f "$out/$name.png" ] || echo "\"$speckler\" S \"$set_dir/$name.png\" \"$msg\" \"$out/$name.png\" $password"
    else
      [ -f "$out/$name.bmp" ] || echo "steghide embed -q -f -Z -cf \"$set_dir/$name.bmp\" -ef \"$msg\" -sf \"$out/$name.bmp\" -p $password"
    fi
  done
}
run_tool() {  # tool
  local p
  echo "== hiding with $1 at payloads $payloads"
  for p in $payloads; do hide "$1" "$p"; done | xargs -r -d '\n' -P "$jobs" -I{} sh -c '{} >/dev/null 2>&1 || echo "failed: {}" >&2'
}
stegos=()
if [ -n "$speckler" ]; then
  # Stego pictures of another program must not be mixed with these.
  stamp=$work/stego/speckler.program
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$(sha256sum "$speckler" | cut -c1-64)" ]; then
    rm -rf "$work/stego/speckler"
    mkdir -p "$work/stego/speckler"
    sha256sum "$speckler" | cut -c1-64 >"$stamp"
  fi
  run_tool speckler
  stegos+=(--stego "speckler=$work/stego/speckler")
fi
if [ "$steghide" = 1 ]; then
  run_tool steghide
  stegos+=(--stego "steghide=$work/stego/steghide")
fi

echo "== measuring"
"$build/bench/stealth" --set "$set_dir" --payloads "$(echo $payloads | tr ' ' ,)" --jobs "$jobs" \
  --scores "$work/scores.tsv" "${stegos[@]}" | tee "$work/report.txt"
