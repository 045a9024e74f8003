#!/bin/sh
# Makes fresh PCX pictures with one independent encoder, for the picture
# tests. Usage: speckler_encoders.sh ENCODER OUTDIR [SEED]
#   ENCODER: imagemagick | netpbm | pillow
# Writes the pictures into OUTDIR and, in OUTDIR/manifest, one line per
# picture: "file width height bitsperpixel planes palette256", the values
# the encoder was asked to write. When the encoder is missing, prints
# "missing PACKAGE" on standard output and exits 3.
set -eu

encoder=$1
out=$2
seed=${3:-11}
convert=/usr/bin/convert
python=/usr/bin/python3

need() {
  # $1: program, $2: Debian package that provides it
  if ! [ -x "$1" ] && ! command -v "$1" >/dev/null 2>&1; then
    echo "missing $2"
    exit 3
  fi
}

mkdir -p "$out"
: >"$out/manifest"
w=96
h=64

case $encoder in
  imagemagick)
    need $convert imagemagick
    $convert -size ${w}x$h -seed "$seed" plasma:fractal -colors 256 PCX:"$out/im256.pcx"
    echo "im256.pcx $w $h 8 1 1" >>"$out/manifest"
    $convert -size ${w}x$h -seed "$seed" plasma:fractal -type TrueColor PCX:"$out/im24.pcx"
    echo "im24.pcx $w $h 8 3 0" >>"$out/manifest"
    ;;
  netpbm)
    need ppmtopcx netpbm
    need $convert imagemagick
    # The pixels come from ImageMagick; the PCX encoding is netpbm's alone.
    $convert -size ${w}x$h -seed "$seed" plasma:fractal -colors 16 ppm:"$out/c16.ppm"
    $convert -size ${w}x$h -seed "$seed" plasma:fractal -colors 200 ppm:"$out/c200.ppm"
    $convert -size ${w}x$h -seed "$seed" plasma:fractal ppm:"$out/full.ppm"
    $convert -size ${w}x$h -seed "$seed" plasma:fractal -monochrome pbm:"$out/mono.pbm"
    ppmtopcx "$out/mono.pbm" >"$out/nb1.pcx" 2>/dev/null
    echo "nb1.pcx $w $h 1 1 0" >>"$out/manifest"
    ppmtopcx -planes 4 "$out/c16.ppm" >"$out/nb16planes.pcx" 2>/dev/null
    echo "nb16planes.pcx $w $h 1 4 0" >>"$out/manifest"
    ppmtopcx -packed "$out/c16.ppm" >"$out/nb16packed.pcx" 2>/dev/null
    echo "nb16packed.pcx $w $h 4 1 0" >>"$out/manifest"
    ppmtopcx -8bit "$out/c200.ppm" >"$out/nb256.pcx" 2>/dev/null
    echo "nb256.pcx $w $h 8 1 1" >>"$out/manifest"
    ppmtopcx -24bit "$out/full.ppm" >"$out/nb24.pcx" 2>/dev/null
    echo "nb24.pcx $w $h 8 3 0" >>"$out/manifest"
    rm -f "$out"/*.ppm "$out"/*.pbm
    ;;
  pillow)
    need $python python3
    if ! $python -c "import PIL" 2>/dev/null; then
      echo "missing python3-pil"
      exit 3
    fi
    $python - "$out" "$w" "$h" "$seed" <<'PY'
import random, sys
from PIL import Image
out, w, h, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rnd = random.Random(seed)
# Smooth bands with some grain: runs and literal bytes both occur.
rgb = Image.new("RGB", (w, h))
rgb.putdata([((x * 5 + rnd.randrange(24)) % 256, (y * 7 + rnd.randrange(24)) % 256,
              ((x + y) * 3 + rnd.randrange(8)) % 256) for y in range(h) for x in range(w)])
rgb.save(out + "/pil24.pcx")
rgb.quantize(256).save(out + "/pil256.pcx")
rgb.convert("1").save(out + "/pil1.pcx")
with open(out + "/manifest", "a") as m:
    m.write("pil24.pcx %d %d 8 3 0\n" % (w, h))
    m.write("pil256.pcx %d %d 8 1 1\n" % (w, h))
    m.write("pil1.pcx %d %d 1 1 0\n" % (w, h))
PY
    ;;
  *)
    echo "unknown encoder $encoder" >&2
    exit 2
    ;;
esac
