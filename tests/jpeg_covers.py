#!/usr/bin/python3
"""JPEG covers for the JPEG tests, made by independent encoders (ImageMagick,
Pillow, libjpeg-turbo's cjpeg), and an independent decode of stego files.

Usage:
  jpeg_covers.py make DIR      writes the covers into DIR; exits 3 when a
                               tool is missing
  jpeg_covers.py check FILE... decodes each file whole with Pillow; prints
                               one line per file, exits 1 on the first
                               that fails
"""
import os
import shutil
import subprocess
import sys

CONVERT = "/usr/bin/convert"


def make(d):
    from PIL import Image
    for tool in (CONVERT, shutil.which("cjpeg")):
        if not tool or not os.path.exists(tool):
            print("missing %s" % tool)
            return 3
    # Odd sizes, so MCUs at the right and bottom edges are padded.
    base = os.path.join(d, "base.ppm")
    subprocess.run([CONVERT, "-size", "101x75", "-seed", "4", "plasma:fractal", base], check=True)

    def im(name, *args):
        subprocess.run([CONVERT, base] + list(args) + [os.path.join(d, name)], check=True)

    im("im_420.jpg", "-quality", "85", "-sampling-factor", "2x2")
    im("im_444.jpg", "-quality", "92", "-sampling-factor", "1x1")
    im("im_grey.jpg", "-colorspace", "Gray", "-quality", "80")
    im("im_progressive.jpg", "-quality", "88", "-sampling-factor", "2x2", "-interlace", "JPEG")

    def cj(name, *args):
        with open(os.path.join(d, name), "wb") as out:
            subprocess.run(["cjpeg"] + list(args) + [base], stdout=out, check=True)

    cj("cj_restart.jpg", "-restart", "3B")
    cj("cj_progressive_restart.jpg", "-progressive", "-restart", "1B")

    rgb = Image.open(base)
    exif = Image.Exif()
    exif[0x010F] = "Tolvane test camera"
    exif[0x0112] = 1
    try:
        from PIL import ImageCms
        icc = ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()
    except ImportError:
        icc = bytes(range(256)) * 2
    rgb.save(os.path.join(d, "pil_meta.jpg"), quality=80, subsampling=1, exif=exif.tobytes(), icc_profile=icc,
             comment=b"a comment that must survive")
    rgb.save(os.path.join(d, "pil_progressive.jpg"), quality=70, subsampling=2, progressive=True, optimize=True)
    os.remove(base)
    return 0


def check(files):
    from PIL import Image
    for f in files:
        try:
            with Image.open(f) as im:
                im.load()
                print("%s %dx%d %s" % (f, im.size[0], im.size[1], im.mode))
        except Exception as e:  # any failure to decode is the finding
            print("%s: %s" % (f, e))
            return 1
    return 0


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "make":
        return make(sys.argv[2])
    if len(sys.argv) >= 3 and sys.argv[1] == "check":
        return check(sys.argv[2:])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
