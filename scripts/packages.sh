# Sourced by demo.sh and test.sh: the Debian packages the build and the tests
# use, and the step that installs the missing ones.

# Compiler and build tools; GoogleTest and Google Benchmark (configured with
# every build); libsodium (cryptography); libpng, zlib and libdeflate (PNG
# pictures: libpng reads the chunks, libdeflate the image data);
# libjpeg-turbo (JPEG pictures, through its coefficient interface);
# binutils (readelf and objdump for the hardening check).
BUILD_PACKAGES="g++ cmake make pkg-config binutils libgtest-dev libbenchmark-dev libsodium-dev libpng-dev zlib1g-dev libdeflate-dev libjpeg62-turbo-dev"
# Independent picture encoders and decoders for the picture tests; cjpeg
# and jpegtran, and exiftool, for the JPEG tests.
TEST_PACKAGES="imagemagick netpbm python3 python3-pil libjpeg-turbo-progs libimage-exiftool-perl"
# Photographs, ImageMagick and /usr/bin/time for the measurements
# (bench/photos.sh, bench/pictures.sh, bench/jpeg_compare.sh).
BENCH_PACKAGES="plasma-workspace-wallpapers imagemagick time"
# clang and its sanitizer and libFuzzer runtimes for the fuzz targets.
FUZZ_PACKAGES="clang libclang-rt-14-dev"

# needpackages PACKAGE...: installs the missing ones with apt-get when
# running as root; otherwise names them in one line and ends with status 1.
needpackages() {
  local missing=() p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q ' installed$'; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "== installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    if ! { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; }; then
      echo "could not install the Debian packages: ${missing[*]}" >&2
      exit 1
    fi
  else
    echo "missing Debian packages, install them first: apt-get install ${missing[*]}" >&2
    exit 1
  fi
}
