#!/usr/bin/env bash
# Builds the programs and runs every test twice: in an optimised build, and
# in a build with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

# The picture tests check speckler against independent encoders and
# decoders. Install them where we can; otherwise those tests are skipped.
if ! [ -x /usr/bin/convert ] || ! command -v ppmtopcx >/dev/null || ! /usr/bin/python3 -c 'import PIL' 2>/dev/null; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "== installing the picture tools (imagemagick, netpbm, python3-pil)"
    (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      imagemagick netpbm python3 python3-pil >/dev/null) || echo "could not install them: picture tests will be skipped"
  else
    echo "imagemagick, netpbm or python3-pil missing: picture tests will be skipped"
  fi
fi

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
