#!/usr/bin/python3
"""Decodes a cover picture and its stego copy with an independent PCX decoder
(Pillow, or ImageMagick for the layouts Pillow does not read) and checks that both decode to the same size and that the stego
pixels differ from the cover only where the low bits of encoded bytes sit.

Usage: speckler_decodecheck.py COVER STEGO NBITS BITSPERPIXEL PLANES
Prints "WIDTH HEIGHT CHANGED" and exits 0 when the check holds; prints the
first offending pixel and exits 1 otherwise.
"""
import subprocess
import sys

from PIL import Image

CONVERT = "/usr/bin/convert"


class Decoded:
    def __init__(self, size, mode, data):
        self.size, self.mode, self.data = size, mode, data

    def getdata(self):
        return self.data


def viaimagemagick(path):
    # ImageMagick gives colours; the 16-entry palette in the header maps
    # them back to the indices the encoded bytes hold.
    size = subprocess.run([CONVERT, path, "-format", "%w %h", "info:"],
                          check=True, capture_output=True, text=True).stdout.split()
    width, height = int(size[0]), int(size[1])
    rgb = subprocess.run([CONVERT, path, "-depth", "8", "rgb:-"], check=True, capture_output=True).stdout
    with open(path, "rb") as f:
        header = f.read(128)
    palette = {}
    for i in reversed(range(16)):
        palette[tuple(header[16 + 3 * i:19 + 3 * i])] = i
    data = [palette.get(tuple(rgb[3 * i:3 * i + 3]), -1) for i in range(width * height)]
    return Decoded((width, height), "P", data)


def decode(path):
    try:
        return Image.open(path)
    except OSError:
        return viaimagemagick(path)


def values(im):
    # Pixel values as the encoded planes hold them: plane k in bits k*b.
    if im.mode == "RGB":
        return [r | g << 8 | b << 16 for r, g, b in im.getdata()]
    if im.mode == "1":
        return [1 if p else 0 for p in im.getdata()]
    return list(im.getdata())


def main():
    cover, stego = decode(sys.argv[1]), decode(sys.argv[2])
    nbits, bpp, planes = (int(a) for a in sys.argv[3:6])
    if cover.size != stego.size or cover.mode != stego.mode:
        print("decoded differently: %s %s against %s %s" % (cover.size, cover.mode, stego.size, stego.mode))
        return 1
    width, height = cover.size
    lowmask = (1 << nbits) - 1
    allowed = 0
    for k in range(planes):
        allowed |= lowmask << (k * bpp)
    perbyte = 8 // bpp
    a, b = values(cover), values(stego)
    changed = 0
    for y in range(height):
        for x in range(width):
            i = y * width + x
            if a[i] < 0 or b[i] < 0:
                print("pixel (%d,%d) has a colour outside the palette" % (x, y))
                return 1
            diff = a[i] ^ b[i]
            if diff == 0:
                continue
            changed += 1
            # Only the last pixel of each byte holds the byte's low bits.
            if x % perbyte != perbyte - 1 or diff & ~allowed:
                print("pixel (%d,%d) changed from %#x to %#x" % (x, y, a[i], b[i]))
                return 1
    print("%d %d %d" % (width, height, changed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
