#!/usr/bin/env bash
# Builds the programs and runs the demo on the bundled samples: a message is
# encrypted with a password and decrypted again, then hidden in a picture
# and read back out of it.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
# shellcheck disable=SC2086
needpackages $BUILD_PACKAGES
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs" --target tolvane $( [ -d speckler ] && [ -f speckler/CMakeLists.txt ] && echo --target speckler )

tolvane=build/tolvane/tolvane
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A fresh password for each run, kept in a file only its owner can read and
# fed at the prompt, so it never appears on a command line.
(umask 077 && od -An -N12 -tx1 /dev/urandom | tr -d ' \n' >"$work/keyfile")
echo >>"$work/keyfile"

echo
echo "== tolvane: encrypt and decrypt samples/message.txt"
echo "\$ tolvane e samples/message.txt message.enc '*' < keyfile"
"$tolvane" e samples/message.txt "$work/message.enc" '*' <"$work/keyfile" >"$work/log" || { cat "$work/log"; exit 1; }
tail -n 4 "$work/log" | tr -d '\r' | sed '/^ *$/d'
echo "\$ tolvane d message.enc message.out '*' < keyfile"
"$tolvane" d "$work/message.enc" "$work/message.out" '*' <"$work/keyfile" >"$work/log" || { cat "$work/log"; exit 1; }
echo "plain: $(wc -c < samples/message.txt) bytes, encrypted: $(wc -c < "$work/message.enc") bytes"
if cmp -s samples/message.txt "$work/message.out"; then
  echo "decrypted file is identical to the original"
else
  echo "DEMO FAILED: decrypted file differs" >&2
  exit 1
fi

if [ -x build/speckler/speckler ] && [ -f scripts/demo-pipeline.sh ]; then
  echo
  bash scripts/demo-pipeline.sh build
fi
