#!/usr/bin/env bash
# Times speckler S and R on the same picture as a PNG and as a 24-bit BMP,
# side by side: the covers of bench/photos.sh (a 12-megapixel photograph
# and a rendered picture), a 1 KiB message, runs of every case
# interleaved. Prints the medians of processor time (user and system) and
# elapsed time, the PNG / BMP ratios, and the stego PNG's size against the
# cover's.
#
#   bench/pictures.sh [--rounds N] [--source DIR] [--work DIR]
#
# --rounds N: runs per case (5); --source DIR: time the programs built from
# another checkout (before and after a change); --work DIR: builds, covers
# and outputs (/tmp/speckler-pictures).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
source_dir=$here
work=/tmp/speckler-pictures
rounds=5
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift ;;
    --source) source_dir=$(cd "$2" && pwd); shift ;;
    --work) work=$2; shift ;;
    *) echo "usage: $0 [--rounds N] [--source DIR] [--work DIR]" >&2; exit 2 ;;
  esac
  shift
done
. "$here/scripts/packages.sh"
# shellcheck disable=SC2086
needpackages $BENCH_PACKAGES
mkdir -p "$work"
"$here/bench/photos.sh" "$work/covers" >/dev/null

build=$work/build-$(echo "$source_dir" | md5sum | cut -c1-8)
echo "== building $source_dir in $build"
cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DSUITE_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc 2>/dev/null || echo 2)" --target speckler >/dev/null
speckler=$build/speckler/speckler

cd "$work"
[ -f message.bin ] || head -c 1024 /dev/urandom >message.bin
pw=pictures-password-1
pictures=(photo rendered)
. "$here/bench/rounds.sh"
for p in "${pictures[@]}"; do
  for f in png bmp; do
    add "S $p.$f" "$speckler S covers/$p.$f message.bin stego-$p.$f $pw" "stego-$p.$f"
    add "R $p.$f" "$speckler R stego-$p.$f out-$p-$f.bin $pw" "out-$p-$f.bin"
  done
done

runrounds "$rounds"
for p in "${pictures[@]}"; do
  for f in png bmp; do cmp -s message.bin "out-$p-$f.bin" || { echo "R on $p.$f gave another message" >&2; exit 1; }; done
done

declare -A mc mw
for i in "${!names[@]}"; do
  mc[${names[$i]}]=$(echo "${cpus[$i]}" | median)
  mw[${names[$i]}]=$(echo "${times[$i]}" | median)
done
echo
echo "Medians of $rounds interleaved runs (seconds): processor (user + system), elapsed"
for n in "${names[@]}"; do
  awk -v n="$n" -v c="${mc[$n]}" -v w="${mw[$n]}" 'BEGIN {printf "  %-16s %6.2f %6.2f\n", n, c / 1e6, w / 1e6}'
done
echo
echo "PNG / BMP (processor, elapsed) and the stego PNG's size:"
for p in "${pictures[@]}"; do
  for c in S R; do
    awk -v a="${mc[$c $p.png]}" -v b="${mc[$c $p.bmp]}" -v x="${mw[$c $p.png]}" -v y="${mw[$c $p.bmp]}" -v n="$c $p" \
      'BEGIN {printf "  %-12s %5.2f %5.2f\n", n, a / b, x / y}'
  done
  awk -v a="$(stat -c %s "stego-$p.png")" -v b="$(stat -c %s "covers/$p.png")" -v n="$p" \
    'BEGIN {printf "  %-12s stego %d bytes, cover %d bytes: %+.2f %%\n", n, a, b, (a - b) * 100 / b}'
done
