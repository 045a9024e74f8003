#!/usr/bin/env bash
# Times tolvane (also with -a) and speckler beside cp, openssl enc and
# gpg --symmetric on the same files, runs of every case interleaved, and
# prints medians and ratios; then instructions per plaintext byte under
# callgrind (when valgrind is installed) and the largest resident size of
# each program.
#
#   bench/compare.sh            short run (a few minutes)
#   bench/compare.sh --full     every size, window limit and noise source
#
# Options: --rounds N (runs per case; 3, or 5 with --full), --source DIR
# (time the programs built from another checkout of this project, for a
# before-and-after comparison), --work DIR (inputs and builds; default
# /tmp/tolvane-compare, reused between runs).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
source_dir=$here
work=/tmp/tolvane-compare
full=0
rounds=
while [ $# -gt 0 ]; do
  case $1 in
    --full) full=1 ;;
    --rounds) rounds=$2; shift ;;
    --source) source_dir=$(cd "$2" && pwd); shift ;;
    --work) work=$2; shift ;;
    *) echo "usage: $0 [--full] [--rounds N] [--source DIR] [--work DIR]" >&2; exit 2 ;;
  esac
  shift
done
[ -n "$rounds" ] || rounds=$((full ? 5 : 3))
mkdir -p "$work"
jobs=$(nproc 2>/dev/null || echo 2)

# The tools compared against, installed when missing and possible.
need=()
command -v openssl >/dev/null || need+=(openssl)
command -v gpg >/dev/null || need+=(gnupg)
command -v convert >/dev/null || need+=(imagemagick)
[ -x /usr/bin/time ] || need+=(time)
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "== installing ${need[*]}"
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
  else
    echo "missing: ${need[*]} (install them, or run as root)" >&2
    exit 1
  fi
fi

# Optimised programs, built apart from the development builds.
build=$work/build-$(echo "$source_dir" | md5sum | cut -c1-8)
echo "== building $source_dir in $build"
cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DSUITE_BENCH=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target tolvane speckler >/dev/null
tolvane=$build/tolvane/tolvane
speckler=$build/speckler/speckler

# Inputs: random files, a noise file long enough for every run that takes
# one, a 25-megapixel 24-bit picture and a passphrase file.
cd "$work"
sizes=(64)
limits=(5)
[ "$full" = 1 ] && sizes=(16 64) && limits=(5 31)
makefile() {  # name bytes
  if [ ! -f "$1" ] || [ "$(stat -c %s "$1")" != "$2" ]; then head -c "$2" /dev/urandom >"$1"; fi
}
for m in 16 64; do makefile plain$m.bin $((m << 20)); done
makefile plain1.bin $((1 << 20))
makefile hide1k.bin 1024
: >empty.bin
# About 3.6 noise bytes per plaintext byte at -s5 and 16 at -s31.
noisebytes=$(( (64 << 20) * 4 ))
[ "$full" = 1 ] && noisebytes=$(( (64 << 20) * 17 ))
makefile noise.bin "$noisebytes"
[ -f pic.pcx ] || { echo "== making a 5000x5000 24-bit picture"; convert -size 5000x5000 plasma: pic.pcx; }
printf 'compare password\n' >pass.txt
export GNUPGHOME=$work/gnupg
mkdir -p "$GNUPGHOME" && chmod 700 "$GNUPGHOME"
gpgopts=(--batch --yes --quiet --pinentry-mode loopback --passphrase-file pass.txt)

# The cases: a name and a command. Every round runs each case once, in
# this order, so that a slow spell of the machine hits all of them.
. "$here/bench/rounds.sh"
for m in "${sizes[@]}"; do
  add "cp ${m} MiB" "cp plain$m.bin copy.bin"
  add "openssl enc ${m} MiB" "openssl enc -aes-256-cbc -pbkdf2 -pass file:pass.txt -in plain$m.bin -out ossl$m.bin"
  add "openssl enc -d ${m} MiB" "openssl enc -d -aes-256-cbc -pbkdf2 -pass file:pass.txt -in ossl$m.bin -out ossl$m.out"
  add "gpg --symmetric ${m} MiB" "gpg ${gpgopts[*]} --symmetric -o gpg$m.gpg plain$m.bin"
  add "gpg -d ${m} MiB" "gpg ${gpgopts[*]} -o gpg$m.out -d gpg$m.gpg"
  for s in "${limits[@]}"; do
    add "tolvane e ${m} MiB -s$s" "$tolvane e plain$m.bin enc$m-$s.bin compare-password -s$s"
    add "tolvane e ${m} MiB -s$s noise file" "$tolvane e plain$m.bin encf$m-$s.bin compare-password -s$s -rf:noise.bin"
    add "tolvane d ${m} MiB -s$s" "$tolvane d enc$m-$s.bin dec$m-$s.bin compare-password -s$s"
  done
  add "tolvane e ${m} MiB -s5 -a" "$tolvane e plain$m.bin enca$m.bin compare-password -a"
  add "tolvane d ${m} MiB -s5 -a" "$tolvane d enca$m.bin deca$m.bin compare-password -a"
done
# Sealing an empty file is the key derivation alone.
add "tolvane e empty file -a" "$tolvane e empty.bin encae.bin compare-password -a"
add "tolvane d empty file -a" "$tolvane d encae.bin decae.bin compare-password -a"
if [ "$full" = 0 ]; then
  add "tolvane e 16 MiB -s31" "$tolvane e plain16.bin enc16-31.bin compare-password -s31"
  add "tolvane d 16 MiB -s31" "$tolvane d enc16-31.bin dec16-31.bin compare-password -s31"
fi
add "cp picture" "cp pic.pcx piccopy.pcx"
add "speckler E picture" "$speckler E pic.pcx lsb.dat 2"
add "speckler I 1 MiB into picture" "$speckler I pic.pcx plain1.bin stego.pcx 2"
add "hide 1 KiB (E, tolvane e, I)" "$speckler E pic.pcx lsb1.dat 2 && $tolvane e hide1k.bin crypt1.bin compare-password -n -rf:lsb1.dat && $speckler I pic.pcx crypt1.bin stego1.pcx 2"

# Elapsed time, and processor time (user and system, all processes of the
# case): on a machine shared with other work the second moves less.
runrounds "$rounds"
cmp -s dec64-5.bin plain64.bin || { echo "tolvane round trip differs" >&2; exit 1; }
cmp -s deca64.bin plain64.bin || { echo "tolvane -a round trip differs" >&2; exit 1; }

declare -A med cpu
for i in "${!names[@]}"; do
  med[${names[$i]}]=$(echo "${times[$i]}" | median)
  cpu[${names[$i]}]=$(echo "${cpus[$i]}" | median)
done
secs() { awk -v u="$1" 'BEGIN {printf "%.3f", u / 1e6}'; }
ratio() {
  awk -v a="${med[$1]}" -v b="${med[$2]}" -v c="${cpu[$1]}" -v d="${cpu[$2]}" \
    'BEGIN {printf "%6.2f %8.2f", a / b, (d > 0 ? c / d : 0)}'
}

echo
echo "Medians of $rounds interleaved runs: elapsed and processor seconds, largest resident size:"
for i in "${!names[@]}"; do
  printf '  %-40s %8s %8s  %6s KiB\n' "${names[$i]}" "$(secs "${med[${names[$i]}]}")" "$(secs "${cpu[${names[$i]}]}")" "${rss[$i]}"
done
echo
echo "Ratios (elapsed, processor):"
for m in "${sizes[@]}"; do
  printf '  tolvane e %s MiB -s5 / gpg --symmetric       %s\n' "$m" "$(ratio "tolvane e $m MiB -s5" "gpg --symmetric $m MiB")"
  printf '  tolvane d %s MiB -s5 / gpg -d                %s\n' "$m" "$(ratio "tolvane d $m MiB -s5" "gpg -d $m MiB")"
  printf '  tolvane e %s MiB -s5 / openssl enc           %s\n' "$m" "$(ratio "tolvane e $m MiB -s5" "openssl enc $m MiB")"
  printf '  tolvane e %s MiB -s5, internal / noise file  %s\n' "$m" "$(ratio "tolvane e $m MiB -s5" "tolvane e $m MiB -s5 noise file")"
  printf '  tolvane e %s MiB -s5, -a / without           %s\n' "$m" "$(ratio "tolvane e $m MiB -s5 -a" "tolvane e $m MiB -s5")"
  printf '  tolvane d %s MiB -s5, -a / without           %s\n' "$m" "$(ratio "tolvane d $m MiB -s5 -a" "tolvane d $m MiB -s5")"
done
printf '  speckler E / cp of the picture             %s\n' "$(ratio "speckler E picture" "cp picture")"
printf '  speckler I / cp of the picture             %s\n' "$(ratio "speckler I 1 MiB into picture" "cp picture")"

if command -v valgrind >/dev/null; then
  echo
  echo "Instructions per plaintext byte (callgrind, 1 MiB, -n, noise file):"
  perbyte() { valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
    sed -n 's/.*Collected : //p' | awk '{printf "%d", $1 / 1048576}'; }
  for s in 5 31; do
    e=$(perbyte "$tolvane" e plain1.bin cg$s.bin compare-password -n -s$s -rf:noise.bin)
    d=$(perbyte "$tolvane" d cg$s.bin cg$s.out compare-password -n -s$s)
    cmp -s cg$s.out plain1.bin || { echo "callgrind round trip differs" >&2; exit 1; }
    printf '  -s%-3s e %5s   d %5s\n' "$s" "$e" "$d"
  done
  o=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null openssl enc -aes-256-cbc -pbkdf2 \
    -pass file:pass.txt -in plain1.bin -out cgossl.bin 2>&1 >/dev/null | sed -n 's/.*Collected : //p' |
    awk '{printf "%d", $1 / 1048576}')
  printf '  openssl enc -aes-256-cbc (with its key derivation): %s\n' "$o"
fi
