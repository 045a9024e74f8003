#!/usr/bin/env bash
# Times the JPEG format layer's share of S and R on a 12-megapixel photo
# beside `jpegtran -copy all -optimize` on the same file, runs of every case
# interleaved, and prints medians, ratios and each case's largest resident
# size against the size of the picture's coefficient array.
#
#   bench/jpeg_compare.sh [--rounds N] [--work DIR]
#
# The photo is 4000x3000 (4:2:0, quality 90), cropped from a mosaic of four
# photo wallpapers of plasma-workspace-wallpapers (see bench/jpeg_bench.cc).
# The processes are jpeg_bench's child runs, built optimised in DIR
# (default /tmp/tolvane-compare).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
work=/tmp/tolvane-compare
rounds=5
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift ;;
    --work) work=$2; shift ;;
    *) echo "usage: $0 [--rounds N] [--work DIR]" >&2; exit 2 ;;
  esac
  shift
done
mkdir -p "$work"

# shellcheck source=scripts/packages.sh
. "$here/scripts/packages.sh"
# shellcheck disable=SC2086
needpackages $BUILD_PACKAGES $BENCH_PACKAGES libjpeg-turbo-progs imagemagick

build=$work/build-jpeg
echo "== building jpeg_bench in $build"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DSUITE_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc 2>/dev/null || echo 2)" --target jpeg_bench >/dev/null
bench=$build/bench/jpeg_bench

cd "$work"
[ -f photo12.jpg ] || { echo "== making the photo"; "$bench" --make-photo photo12.jpg; }
"$bench" --child hide photo12.jpg stego12.jpg
echo "photo12.jpg: $("$bench" --child info photo12.jpg -)"
echo "stego12.jpg: $(stat -c %s stego12.jpg) bytes"

. "$here/bench/rounds.sh"
add "jpegtran -copy all -optimize" "/usr/bin/jpegtran -copy all -optimize -outfile tran12.jpg photo12.jpg"
add "hide (read, identity, change, write)" "$bench --child hide photo12.jpg stego12.jpg"
add "reveal (read, identity, carriers)" "$bench --child reveal stego12.jpg -"
runrounds "$rounds"

declare -a med cpu
for i in "${!names[@]}"; do
  med[i]=$(echo "${times[$i]}" | median)
  cpu[i]=$(echo "${cpus[$i]}" | median)
done
echo "Medians of $rounds interleaved runs: elapsed and processor seconds, largest resident size:"
for i in "${!names[@]}"; do
  printf '  %-38s %7.3f %7.3f  %7.1f MiB\n' "${names[$i]}" "$(awk -v v="${med[$i]}" 'BEGIN {print v / 1e6}')" \
    "$(awk -v v="${cpu[$i]}" 'BEGIN {print v / 1e6}')" "$(awk -v v="${rss[$i]}" 'BEGIN {print v / 1024}')"
done
echo "Ratios to jpegtran (elapsed, processor):"
for i in 1 2; do
  printf '  %-38s %6.2f %6.2f\n' "${names[$i]}" "$(awk -v a="${med[$i]}" -v b="${med[0]}" 'BEGIN {print a / b}')" \
    "$(awk -v a="${cpu[$i]}" -v b="${cpu[0]}" 'BEGIN {print a / b}')"
done
