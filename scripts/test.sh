#!/usr/bin/env bash
# Builds the programs and runs every test twice: in an optimised build, and
# in a build with AddressSanitizer and UndefinedBehaviorSanitizer. Then
# builds the fuzz targets with clang, replays their corpora and fuzzes each
# for a bounded time. Installs the Debian packages it needs when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
# shellcheck disable=SC2086
needpackages $BUILD_PACKAGES $TEST_PACKAGES $FUZZ_PACKAGES
jobs=$(nproc 2>/dev/null || echo 2)

echo "== optimised build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON >/dev/null
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure -j"$jobs")

echo "== sanitizer build (address, undefined behaviour)"
cmake -S . -B build-san -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSUITE_SANITIZE=ON -DSUITE_BENCH=OFF >/dev/null
cmake --build build-san -j"$jobs"
export ASAN_OPTIONS=abort_on_error=0:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-san && ctest --output-on-failure -j"$jobs")

echo "== fuzz targets (clang, libFuzzer): corpus replay, then ${FUZZ_SECONDS:=30} s of fuzzing each"
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DSUITE_FUZZ=ON >/dev/null
cmake --build build-fuzz -j"$jobs"
(cd build-fuzz && ctest --output-on-failure -j"$jobs")
# New inputs go to a scratch corpus, never into the committed one; a finding
# is kept in build-fuzz/findings.
mkdir -p build-fuzz/findings
for target in build-fuzz/fuzz/fuzz_*; do
  name=${target##*/fuzz_}
  scratch=$(mktemp -d)
  echo "-- $name"
  if ! "$target" -max_total_time="$FUZZ_SECONDS" -max_len=4096 -close_fd_mask=3 \
      -artifact_prefix=build-fuzz/findings/"$name"- "$scratch" fuzz/corpus/"$name" 2>build-fuzz/findings/"$name".log; then
    tail -n 40 build-fuzz/findings/"$name".log
    rm -rf "$scratch"
    exit 1
  fi
  grep -E '^#[0-9]+[[:space:]]+DONE' build-fuzz/findings/"$name".log || true
  rm -rf "$scratch"
done
