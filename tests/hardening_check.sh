#!/bin/sh
# Installs the built programs into a scratch prefix and checks each for the
# hardening marks readelf can see: a position-independent executable, full
# RELRO (read-only relocations, bound now), the stack protector, fortified
# library calls and, on x86, control-flow protection: main starts with the
# branch target mark. (The program-wide property note cannot appear: the C
# library's start-up files in Debian 12 carry none, so the linker drops it.)
# Stack clash protection leaves no mark in the binary.
set -eu
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
status=0
fail() { echo "$1: $2"; status=1; }
for prog in "$prefix"/bin/*; do
  name=$(basename "$prog")
  readelf -hW "$prog" | grep -q 'Type: *DYN' || fail "$name" "not a position-independent executable"
  readelf -lW "$prog" | grep -q 'GNU_RELRO' || fail "$name" "no RELRO segment"
  readelf -dW "$prog" | grep -Eq 'BIND_NOW|FLAGS_1.*NOW' || fail "$name" "relocations not bound at start (no full RELRO)"
  syms=$(readelf --dyn-syms -W "$prog")
  echo "$syms" | grep -q '__stack_chk_fail' || fail "$name" "no stack protector"
  echo "$syms" | grep -v __stack_chk | grep -Eq '__[a-z]+_chk' || fail "$name" "no fortified calls"
  case $(uname -m) in
    x86_64|i?86)
      objdump -d "$prog" | grep -A1 '<main>:$' | grep -q 'endbr' || fail "$name" "no control-flow protection" ;;
  esac
  echo "$name: checked"
done
[ -n "$(ls "$prefix"/bin)" ] || fail install "no programs installed"
exit $status
