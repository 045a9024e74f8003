#!/usr/bin/env bash
# Prints every figure the Security section of the README and of tolvane's
# manual quotes, and the average window table behind speckler C's
# "typically" column, each after the command that made it.
#
#   bench/figures.sh                 the short run (a minute or two)
#   bench/figures.sh --long          adds the slow cases: the password
#                                    recoveries that take minutes, and a
#                                    2000-byte file for the unnoticed changes
#                                    (tens of minutes on a busy machine)
#   bench/figures.sh SECTION...      only these: guess recover stats
#                                    unnoticed kdf windows
#
# Options: --work DIR (inputs and the optimised build; default
# /tmp/tolvane-figures, reused between runs). The encrypted files are made
# anew by every run with the internal noise, so figures move a little from
# run to run; times depend on the machine and on what else it runs, and
# processor time moves less than elapsed time.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
work=/tmp/tolvane-figures
long=0
sections=()
while [ $# -gt 0 ]; do
  case $1 in
    --long) long=1 ;;
    --work) work=$2; shift ;;
    guess|recover|stats|unnoticed|kdf|windows) sections+=("$1") ;;
    *) echo "usage: $0 [--long] [--work DIR] [guess|recover|stats|unnoticed|kdf|windows]..." >&2; exit 2 ;;
  esac
  shift
done
[ ${#sections[@]} -gt 0 ] || sections=(guess recover stats unnoticed kdf windows)
want() { [[ " ${sections[*]} " == *" $1 "* ]]; }

. "$here/scripts/packages.sh"
# shellcheck disable=SC2086
needpackages $BUILD_PACKAGES
mkdir -p "$work"
jobs=$(nproc 2>/dev/null || echo 2)
echo "== building optimised programs and tools in $work/build"
cmake -S "$here" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DSUITE_BENCH=ON >/dev/null
cmake --build "$work/build" -j"$jobs" --target tolvane tolvane_attack tolvane_randomness tolvane_unnoticed \
  seal_kdfcost engine_windows >/dev/null
cd "$work"
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), load $(cut -d' ' -f1-3 /proc/loadavg)"

# The inputs: the known plaintext (the bundled sample message, 139 bytes),
# 4 KiB of ordinary ASCII text (the start of the README), 512 KiB of
# English text (the project's documentation, repeated) and random bytes.
cp "$here/samples/message.txt" message.txt
LC_ALL=C tr -cd '\11\12\15\40-\176' <"$here/README.md" | head -c 4096 >text4k.txt
cat "$here/README.md" "$here/man/tolvane.1" "$here/man/speckler.1" >docs.txt
while [ "$(stat -c %s docs.txt)" -lt 524288 ]; do cat docs.txt docs.txt >docs2.txt && mv docs2.txt docs.txt; done
head -c 524288 docs.txt >english.txt
head -c 524288 /dev/urandom >random.txt

tolvane=build/tolvane/tolvane
bin=build/bench
show() { echo "\$ $(printf '%q ' "$@")"; "$@"; }
# tolvane itself runs quietly: only its command is shown.
enc() { echo "\$ tolvane $(printf '%q ' "$@")"; "$tolvane" "$@" >/dev/null </dev/null; }

if want guess; then
  echo
  echo "== password guessing on header-less files (internal noise)"
  enc e message.txt guess5.bin 'not in the list' -n
  show "$bin/tolvane_attack" guess guess5.bin -s5
  enc e text4k.txt guess5k.bin 'not in the list' -n
  show "$bin/tolvane_attack" guess guess5k.bin -s5
  enc e text4k.txt guess31k.bin 'not in the list' -n -s31
  show "$bin/tolvane_attack" guess guess31k.bin -s31
fi

if want recover; then
  echo
  echo "== the password one character at a time"
  echo "-- with one known plaintext (message.txt)"
  enc e message.txt known1.bin sunshine -n
  show "$bin/tolvane_attack" recover known1.bin -s5 --known message.txt --charset lower
  enc e message.txt known2.bin Tr7kQm2xWp9Lz4 -n
  show "$bin/tolvane_attack" recover known2.bin -s5 --known message.txt --charset alnum
  if [ "$long" = 1 ]; then
    enc e message.txt known3.bin sunshine -n -s31
    show "$bin/tolvane_attack" recover known3.bin -s31 --known message.txt --charset lower
  fi
  echo "-- from the ciphertext alone, the message being ordinary text (text4k.txt)"
  enc e text4k.txt text1.bin sunshine -n
  show "$bin/tolvane_attack" recover text1.bin -s5 --charset lower
  enc e text4k.txt text2.bin tangerine7 -n
  show "$bin/tolvane_attack" recover text2.bin -s5 --charset lowerdigit
  if [ "$long" = 1 ]; then
    enc e text4k.txt text3.bin 'k9#Lm2xP' -n
    show "$bin/tolvane_attack" recover text3.bin -s5 --charset print
  fi
fi

if want stats; then
  echo
  echo "== statistics of the output: 512 KiB of English text and of random bytes, -s5 -n"
  enc e english.txt english.enc 'statistics password' -n
  enc e english.txt english-a.enc 'statistics password' -n -a
  enc e english.txt english-b.enc 'statistics password' -n -b
  enc e random.txt random.enc 'statistics password' -n
  enc e random.txt random-b.enc 'statistics password' -n -b
  head -c "$(stat -c %s english-a.enc)" /dev/urandom >urandom.bin
  show "$bin/tolvane_randomness" english.enc english-a.enc english-b.enc random.enc random-b.enc urandom.bin
fi

if want unnoticed; then
  echo
  echo "== single-bit changes that -a does not notice (-s5 -n)"
  show "$bin/tolvane_unnoticed" 20 200
  [ "$long" = 0 ] || show "$bin/tolvane_unnoticed" --files 1 2000
fi

if want kdf; then
  echo
  echo "== the key derivation of -a, per password guess"
  show "$bin/seal_kdfcost" 5
fi

if want windows; then
  echo
  echo "== average window per carried byte at each window limit"
  show "$bin/engine_windows" english.txt
fi
