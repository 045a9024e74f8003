#!/usr/bin/python3
"""Builds the photo set for bench/stealth.sh from real photographs that
Debian packages ship: python3-skimage's sample photographs and the photo
wallpapers of plasma-workspace-wallpapers. Synthetic pictures, renders and
drawings are left out. Pictures larger than 0.8 megapixels are downscaled
or cropped to 0.3 to 0.8; smaller ones are kept as they are (never
upscaled). Every colour photograph is also written as grey (ITU-R 601
luma); monochrome ones only as grey.

Writes DIR/NAME.png and DIR/NAME.bmp (24-bit, or 8-bit with a grey palette)
and DIR/manifest.tsv: name, source, half, kind, mode, width, height. With
--jpeg it writes the same pictures as JPEG instead (bench/jpeg_stealth.sh):
DIR/NAME_qQ.jpg at each of the QUALITIES people meet, as Pillow saves them
by default (libjpeg's tables scaled to the quality, 4:2:0 colour, standard
Huffman tables), with the four corners of every wallpaper (900x600 at
full resolution) besides, since the budget's rule of 1 in 30 needs more
held-out pictures than 26 photographs give; and two more columns in the
manifest: quality, and aligned (1 for a JPEG-origin picture at full
resolution that starts on its source's 8x8 grid, so that saving it again
compresses it twice on the same grid). kind:
png (PNG-origin), jpegdown (JPEG-origin, downscaled, which hides the
block structure), jpeg (JPEG-origin at full resolution, whole or
cropped). half: train or test, by source photograph, alternating within
each kind in name order, so both halves hold every kind.

Usage: /usr/bin/python3 bench/photoset.py [--jpeg] DIR
"""
import os
import sys

import numpy
from PIL import Image

SKIMAGE = "/usr/lib/python3/dist-packages/skimage/data"
WALLPAPERS = "/usr/share/wallpapers"

# (source, file, origin): scikit-image's photographs. Left out: block,
# checkerboards, text, logos, the phantom, palettes, the horse silhouette,
# the synthetic colour wheel, clock_motion (blurred on purpose), page (a
# scanned text) and the tiny microaneurysms.
SKIMAGE_PHOTOS = [
    ("astronaut", "astronaut.png"),
    ("chelsea", "chelsea.png"),
    ("coffee", "coffee.png"),
    ("ihc", "ihc.png"),
    ("motorcycle", "motorcycle_left.png"),  # a stereo pair: one source
    ("motorcycle", "motorcycle_right.png"),
    ("rocket", "rocket.jpg"),
    ("hubble", "hubble_deep_field.jpg"),
    ("retina", "retina.jpg"),
    ("camera", "camera.png"),
    ("coins", "coins.png"),
    ("moon", "moon.png"),
    ("brick", "brick.png"),
    ("grass", "grass.png"),
    ("gravel", "gravel.png"),
    ("cell", "cell.png"),
]

# The wallpapers that are photographs (the others are drawings and
# renders), each at 2560x1600 from a JPEG.
WALLPAPER_PHOTOS = [
    "BytheWater", "ColdRipple", "ColorfulCups", "DarkestHour", "EveningGlow",
    "FallenLeaf", "Grey", "Kite", "OneStandsOut", "Path", "summer_1am",
]

MAX_PIXELS = 800_000

QUALITIES = [75, 85, 95]


def monochrome(im):
    a = numpy.asarray(im.convert("RGB"), dtype=numpy.int16)
    return not numpy.any(a[..., 0] != a[..., 1]) and not numpy.any(a[..., 1] != a[..., 2])


def downscale(im, pixels):
    """Lanczos to about pixels, keeping the aspect ratio."""
    w, h = im.size
    f = (pixels / (w * h)) ** 0.5
    return im.resize((round(w * f), round(h * f)), Image.LANCZOS)


def centrecrop(im, w, h):
    """The crop and where it starts in im."""
    W, H = im.size
    x, y = (W - w) // 2, (H - h) // 2
    return im.crop((x, y, x + w, y + h)), (x, y)


def pictures(corners=False):
    """(name, source, kind, image, at) for every picture of the set; at:
    where a JPEG-origin picture at full resolution starts in its source
    (None for the others). With corners also the four corners of each
    wallpaper at full resolution."""
    for source, file in SKIMAGE_PHOTOS:
        im = Image.open(os.path.join(SKIMAGE, file))
        im.load()
        kind = "jpeg" if file.endswith(".jpg") else "png"
        at = (0, 0) if kind == "jpeg" else None
        name = os.path.splitext(file)[0]
        w, h = im.size
        if w * h > MAX_PIXELS:
            if source == "hubble":
                im, at = centrecrop(im, 900, 800)  # 0.72 MP at full resolution
            else:
                im, kind, at = downscale(im, 640_000), "jpegdown", None
        yield name, source, kind, im, at
    for source in WALLPAPER_PHOTOS:
        im = Image.open(os.path.join(WALLPAPERS, source, "contents/images/2560x1600.jpg"))
        im.load()
        yield source + "_down", source, "jpegdown", downscale(im, 625_000), None
        yield (source + "_crop", source, "jpeg") + centrecrop(im, 900, 600)
        if corners:
            W, H = im.size
            for tag, x, y in (("tl", 0, 0), ("tr", W - 900, 0), ("bl", 0, H - 600), ("br", W - 900, H - 600)):
                yield f"{source}_{tag}", source, "jpeg", im.crop((x, y, x + 900, y + 600)), (x, y)


def main():
    args = sys.argv[1:]
    jpeg = args[:1] == ["--jpeg"]
    if jpeg:
        args = args[1:]
    if len(args) != 1:
        sys.exit(__doc__)
    out = args[0]
    os.makedirs(out, exist_ok=True)
    rows = []
    for name, source, kind, im, at in pictures(corners=jpeg):
        modes = ["grey"] if im.mode in ("L", "I", "I;16") or monochrome(im) else ["colour", "grey"]
        for mode in modes:
            pic = im.convert("RGB") if mode == "colour" else im.convert("L")
            base = name + ("" if mode == "colour" else "_grey")
            row = [base, source, kind, mode, pic.size[0], pic.size[1]]
            if not jpeg:
                pic.save(os.path.join(out, base + ".png"))
                pic.save(os.path.join(out, base + ".bmp"))
                rows.append(row)
                continue
            # Saved again on the source's own block grid: the coefficients
            # keep the traces of the first quantisation.
            aligned = int(at is not None and at[0] % 8 == 0 and at[1] % 8 == 0)
            for q in QUALITIES:
                pic.save(os.path.join(out, f"{base}_q{q}.jpg"), quality=q)
                rows.append([f"{base}_q{q}"] + row[1:] + [q, aligned])
    # Halves by source, alternating within each kind in name order.
    kinds = {}
    for r in rows:
        kinds.setdefault(r[2], [])
        if r[1] not in kinds[r[2]]:
            kinds[r[2]].append(r[1])
    half = {}
    for kind in sorted(kinds):
        for i, source in enumerate(sorted(s for s in kinds[kind] if s not in half)):
            half[source] = "train" if i % 2 == 0 else "test"
    with open(os.path.join(out, "manifest.tsv"), "w") as f:
        f.write("name\tsource\thalf\tkind\tmode\twidth\theight" + ("\tquality\taligned" if jpeg else "") + "\n")
        for r in rows:
            f.write("\t".join(str(x) for x in [r[0], r[1], half[r[1]]] + r[2:]) + "\n")
    sources = {r[1] for r in rows}
    colour = sum(r[3] == "colour" for r in rows)
    print(f"{len(rows)} pictures ({colour} colour, {len(rows) - colour} grey) from {len(sources)} photographs in {out}")


if __name__ == "__main__":
    main()
