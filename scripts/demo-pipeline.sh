#!/usr/bin/env bash
# Hides samples/message.txt in the bundled picture samples/plasma640.pcx and
# reads it back, printing each step, then checks that the message came back
# identical (exit status 1 if not).
#
# Usage: demo-pipeline.sh BUILD_DIR
#        demo-pipeline.sh SPECKLER TOLVANE
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

if [ $# -eq 1 ]; then
  speckler=$1/speckler/speckler
  tolvane=$1/tolvane/tolvane
elif [ $# -eq 2 ]; then
  speckler=$1
  tolvane=$2
else
  echo "usage: $0 BUILD_DIR | $0 SPECKLER TOLVANE" >&2
  exit 2
fi
for prog in "$speckler" "$tolvane"; do
  if ! [ -x "$prog" ]; then
    echo "not built: $prog" >&2
    exit 2
  fi
done
# The steps run in a scratch folder.
speckler=$(realpath "$speckler")
tolvane=$(realpath "$tolvane")

cover=$here/samples/plasma640.pcx
message=$here/samples/message.txt
bits=2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# A fresh password for each run, fed on standard input at tolvane's prompt
# so that it appears on no command line and in no output.
password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')

# Runs one step, keeping its console output short: the last lines that
# carry text, without the progress meter's redraws.
step() {
  local title=$1
  shift
  echo
  echo "== $title"
  echo "\$ $(basename "$1") ${*:2}" | sed "s#$work/##g; s#$here/##g"
  local status=0
  "$@" >log 2>&1 </dev/null || status=$?
  tr '\r' '\n' <log | grep -a -v -e '^ *$' -e $'\xDB' -e $'\xB1' -e $'\xE2\x96' | tail -n "${keep:-4}"
  if [ "$status" -ne 0 ]; then
    echo "DEMO FAILED: step ended with status $status" >&2
    exit 1
  fi
}

# Like step, for tolvane reading the password at its prompt.
withpassword() {
  printf '%s\n' "$password" | "$@"
}

echo "Hiding $(wc -c <"$message") bytes of samples/message.txt in samples/plasma640.pcx, $bits bits per literal byte"
keep=9 step "the picture's header" "$speckler" P "$cover"
step "extract the picture's low bits" "$speckler" E "$cover" lsb.dat "$bits"
echo "   lsb.dat: $(wc -c <lsb.dat) bytes of low bits"
echo
echo "== encrypt the message with those bits as noise, without a header"
echo "\$ tolvane e message.txt crypt.bin '*' -n -rf:lsb.dat    (password typed at the prompt)"
status=0
withpassword "$tolvane" e "$message" crypt.bin '*' -n -rf:lsb.dat >log 2>&1 || status=$?
tr '\r' '\n' <log | grep -a -v -e '^ *$' -e $'\xDB' -e $'\xB1' -e $'\xE2\x96' | tail -n 2
[ "$status" -eq 0 ] || { echo "DEMO FAILED: tolvane ended with status $status" >&2; exit 1; }
step "inject the encrypted bits into a copy of the picture" "$speckler" I "$cover" crypt.bin stego.pcx "$bits"
echo "   stego.pcx: $(wc -c <stego.pcx) bytes, $(cmp -l "$cover" stego.pcx | wc -l) bytes differ from the cover"
step "extract the low bits of the stego picture" "$speckler" E stego.pcx lsb2.dat "$bits"
echo
echo "== decrypt them"
echo "\$ tolvane d lsb2.dat message2.txt '*' -n    (password typed at the prompt)"
status=0
withpassword "$tolvane" d lsb2.dat message2.txt '*' -n >log 2>&1 || status=$?
[ "$status" -eq 0 ] || { cat log; echo "DEMO FAILED: tolvane ended with status $status" >&2; exit 1; }
echo
if cmp -s "$message" message2.txt; then
  echo "The message came back identical:"
  sed 's/^/   /' message2.txt
else
  echo "DEMO FAILED: the message read back from the picture differs" >&2
  exit 1
fi

# The same in one step, sealed: nothing but the stego picture is written,
# and a wrong password is told apart from the right one.
echo
echo "== one step: what the picture can carry, then hide and reveal the message sealed"
keep=8 step "capacity" "$speckler" C "$cover"
echo
echo "== hide the message in one step (password typed at the prompt)"
echo "\$ speckler S plasma640.pcx message.txt sealed.pcx '*'"
status=0
withpassword "$speckler" S "$cover" "$message" sealed.pcx '*' >log 2>&1 || status=$?
tr '\r' '\n' <log | grep -a -v -e '^ *$' -e $'\xDB' -e $'\xB1' -e $'\xE2\x96' | tail -n 4
[ "$status" -eq 0 ] || { echo "DEMO FAILED: speckler S ended with status $status" >&2; exit 1; }
echo
echo "== reveal it (R finds the bits and the window limit itself)"
echo "\$ speckler R sealed.pcx message3.txt '*'"
status=0
withpassword "$speckler" R sealed.pcx message3.txt '*' >log 2>&1 || status=$?
tr '\r' '\n' <log | grep -a -v -e '^ *$' | tail -n 1
[ "$status" -eq 0 ] || { echo "DEMO FAILED: speckler R ended with status $status" >&2; exit 1; }
cmp -s "$message" message3.txt || { echo "DEMO FAILED: the revealed message differs" >&2; exit 1; }
echo "   message3.txt is identical to the message"
echo
echo "== a wrong password finds nothing"
echo "\$ speckler R sealed.pcx message4.txt 'not the password'"
status=0
"$speckler" R sealed.pcx message4.txt 'not the password' >log 2>&1 </dev/null || status=$?
grep -a "No hidden message" log || true
[ "$status" -eq 13 ] && ! [ -e message4.txt ] || { echo "DEMO FAILED: a wrong password gave status $status" >&2; exit 1; }
echo "   status 13, nothing written"
echo
echo "== what the detectors see of the stego picture, and what changed"
echo "\$ speckler D sealed.pcx plasma640.pcx"
"$speckler" D sealed.pcx "$cover" >log 2>&1 || { cat log; echo "DEMO FAILED: speckler D" >&2; exit 1; }
grep -a -e "Equal neighbouring" -e "Against" log
