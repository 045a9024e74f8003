#!/usr/bin/env bash
# Makes the covers the PNG and BMP measurements use, from photographs in
# Debian's plasma-workspace-wallpapers (installed when missing, with
# ImageMagick), cropped and never scaled:
#
#   photo.png    12 megapixels (4000x3000): four 2560x1600 photographs side
#                by side in two rows, the middle cut out; written as
#                ImageMagick writes a PNG by default
#   photo.bmp    the same as a 24-bit BMP (BMP3)
#   rendered.png 11.5 megapixels (4000x2880) of the Altai wallpaper, a
#                rendered landscape: image data that compresses four times
#                better than a photograph's
#   rendered.bmp the same as a 24-bit BMP
#
#   bench/photos.sh [DIR]       (default /tmp/speckler-photos)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/packages.sh"
# shellcheck disable=SC2086
needpackages $BENCH_PACKAGES
dir=${1:-/tmp/speckler-photos}
mkdir -p "$dir"
w=/usr/share/wallpapers
pic() { echo "$w/$1/contents/images/$2"; }

if [ ! -f "$dir/photo.png" ]; then
  convert \( "$(pic EveningGlow 2560x1600.jpg)" "$(pic FallenLeaf 2560x1600.jpg)" +append \) \
          \( "$(pic Path 2560x1600.jpg)" "$(pic OneStandsOut 2560x1600.jpg)" +append \) -append \
          -gravity center -crop 4000x3000+0+0 +repage "$dir/photo.png"
fi
[ -f "$dir/photo.bmp" ] || convert "$dir/photo.png" "BMP3:$dir/photo.bmp"
if [ ! -f "$dir/rendered.png" ]; then
  convert "$(pic Altai 5120x2880.png)" -gravity center -crop 4000x2880+0+0 +repage "$dir/rendered.png"
fi
[ -f "$dir/rendered.bmp" ] || convert "$dir/rendered.png" "BMP3:$dir/rendered.bmp"
ls -l "$dir"/photo.png "$dir"/photo.bmp "$dir"/rendered.png "$dir"/rendered.bmp
