#!/usr/bin/python3
"""PNG and BMP covers for the speckler tests, made by independent encoders
(Pillow, ImageMagick, netpbm), and an independent check of a stego picture.

Usage:
  speckler_covers.py make DIR       writes the pictures and DIR/manifest
                                    (name and the bit count to test, a line
                                    each); exits 3 when a tool is missing
  speckler_covers.py recompress IN OUT [LEVEL]
                                    writes IN with its image data compressed
                                    anew at zlib level LEVEL (1) in one chunk
  speckler_covers.py refilter IN OUT
                                    writes a non-interlaced 8-bit IN with every
                                    row filtered anew with the Sub filter
  speckler_covers.py addchunk IN OUT
                                    writes IN with a text chunk added before
                                    its end chunk
  speckler_covers.py convert IN OUT
                                    writes IN's pixels in OUT's format (by its
                                    name) with Pillow
  speckler_covers.py check COVER STEGO NBITS
                                    decodes both with Pillow and ImageMagick:
                                    same size and mode, alpha equal, colours of
                                    transparent pixels equal, other colour
                                    samples (or indices) differ only in their
                                    low NBITS bits; palette colours within 24
                                    levels. Prints the changed samples.
"""
import os
import shutil
import struct
import subprocess
import sys
import zlib

CONVERT = "/usr/bin/convert"


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def chunks(data):
    out, pos = [], 8
    while pos < len(data):
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        out.append((data[pos + 4:pos + 8], data[pos:pos + 12 + n]))
        pos += 12 + n
    return out


def smooth(w, h, seed):
    # A picture with gentle gradients and a little noise, as photos have.
    import random
    rnd = random.Random(seed)
    px = []
    for y in range(h):
        for x in range(w):
            px.append(((x * 255 // w + rnd.randrange(9)) & 255, (y * 255 // h + rnd.randrange(9)) & 255,
                       ((x + y) * 127 // (w + h) + 60 + rnd.randrange(9)) & 255))
    return px


def make(d):
    from PIL import Image
    for tool in (CONVERT, shutil.which("pnmtopng"), shutil.which("ppmtobmp")):
        if not tool or not os.path.exists(tool):
            print("missing %s" % tool)
            return 3
    w, h = 80, 60
    rgb = Image.new("RGB", (w, h))
    rgb.putdata(smooth(w, h, 7))
    manifest = []

    def add(name, bits):
        manifest.append("%s %d" % (name, bits))

    def im(args, name, bits):
        subprocess.run([CONVERT] + args + [os.path.join(d, name)], check=True)
        add(name, bits)

    base = os.path.join(d, "base.ppm")
    rgb.save(base)
    # PNG, every colour type.
    rgb.convert("L").save(os.path.join(d, "png_grey.png"))
    add("png_grey.png", 1)
    la = rgb.convert("LA")
    la.putdata([(p[0], 0 if i % 7 == 0 else 200) for i, p in enumerate(la.getdata())])
    la.save(os.path.join(d, "png_greyalpha.png"))
    add("png_greyalpha.png", 2)
    rgb.save(os.path.join(d, "png_rgb.png"))
    add("png_rgb.png", 4)
    # A transparent colour (tRNS) on a block of pixels.
    keyed = rgb.copy()
    keyed.paste((90, 160, 30), (10, 10, 30, 30))
    keyed.save(os.path.join(d, "png_rgbtrns.png"), transparency=(90, 160, 30))
    add("png_rgbtrns.png", 2)
    rgba = rgb.convert("RGBA")
    rgba.putdata([(r, g, b, 0 if x < 20 else 255 if x < 60 else 128)
                  for i, (r, g, b, _) in enumerate(rgba.getdata()) for x in [i % w]])
    rgba.save(os.path.join(d, "png_rgba.png"))
    add("png_rgba.png", 3)
    # Palettes sorted by brightness, so neighbouring indices are close.
    pal = Image.new("P", (w, h))
    pal.putpalette([v for i in range(256) for v in (i, i * 3 // 4, 255 - i)])
    pal.putdata([min(255, max(0, (x * 255 // w + y) // 2 + (x * 7 + y * 3) % 5)) for y in range(h) for x in range(w)])
    pal.save(os.path.join(d, "png_palette.png"))
    add("png_palette.png", 2)
    pal.save(os.path.join(d, "png_palettetrns.png"), transparency=bytes([0] * 4 + [255] * 252))
    add("png_palettetrns.png", 1)
    subprocess.run([CONVERT, base, "-depth", "16", "PNG48:" + os.path.join(d, "png_rgb16.png")], check=True)
    add("png_rgb16.png", 2)
    im([base, "-interlace", "PNG", "-depth", "8"], "png_interlaced.png", 1)
    im([base, "-colorspace", "Gray", "-depth", "16", "-interlace", "PNG"], "png_grey16interlaced.png", 3)
    with open(os.path.join(d, "png_netpbm.png"), "wb") as f:
        subprocess.run(["pnmtopng", base], check=True, stdout=f, stderr=subprocess.DEVNULL)
    add("png_netpbm.png", 1)
    # BMP, every header version, 24 and 32 bits, palette, top-down.
    im([base], "bmp_24v5.bmp", 1)
    im([base, "-alpha", "set", "-channel", "A", "-fx", "i<10?0:1", "+channel"], "bmp_32v5.bmp", 2)
    im([base, "-define", "bmp:format=bmp3"], "bmp_24v3.bmp", 4)
    subprocess.run([CONVERT, base, "BMP2:" + os.path.join(d, "bmp_24v2.bmp")], check=True)
    add("bmp_24v2.bmp", 3)
    pal.convert("RGB").quantize(palette=pal).save(os.path.join(d, "bmp_palette.bmp"))
    add("bmp_palette.bmp", 1)
    with open(os.path.join(d, "bmp_netpbm.bmp"), "wb") as f:
        subprocess.run(["ppmtobmp", "-windows", base], check=True, stdout=f, stderr=subprocess.DEVNULL)
    add("bmp_netpbm.bmp", 1)
    # Top-down: the 40-byte picture with its rows reversed and its height negated.
    with open(os.path.join(d, "bmp_24v3.bmp"), "rb") as f:
        b = bytearray(f.read())
    off, = struct.unpack("<I", b[10:14])
    bw, bh = struct.unpack("<ii", b[18:26])
    stride = (bw * 3 + 3) // 4 * 4
    rows = [b[off + i * stride:off + (i + 1) * stride] for i in range(bh)]
    b[off:off + stride * bh] = b"".join(reversed(rows))
    b[22:26] = struct.pack("<i", -bh)
    with open(os.path.join(d, "bmp_topdown.bmp"), "wb") as f:
        f.write(b)
    add("bmp_topdown.bmp", 2)
    # The 108-byte header: the 124-byte one without its last 16 bytes.
    with open(os.path.join(d, "bmp_32v5.bmp"), "rb") as f:
        b = bytearray(f.read())
    del b[14 + 108:14 + 124]
    b[14:18] = struct.pack("<I", 108)
    b[10:14] = struct.pack("<I", struct.unpack("<I", b[10:14])[0] - 16)
    b[2:6] = struct.pack("<I", len(b))
    with open(os.path.join(d, "bmp_32v4.bmp"), "wb") as f:
        f.write(b)
    add("bmp_32v4.bmp", 4)
    # Chunks that must survive: text, gamma, physical size and a private
    # chunk before the image data, text and the private chunk after it.
    with open(os.path.join(d, "png_rgb.png"), "rb") as f:
        data = f.read()
    parts = chunks(data)
    before = (chunk(b"tEXt", b"Comment\0kept as it was") + chunk(b"gAMA", struct.pack(">I", 45455)) +
              chunk(b"pHYs", struct.pack(">IIB", 2835, 2835, 1)) + chunk(b"prVt", bytes(range(40))))
    after = chunk(b"tEXt", b"Author\0nobody") + chunk(b"prVt", b"after the image data")
    out = data[:8]
    for kind, raw in parts:
        if kind == b"IDAT" and before:
            out += before
            before = b""
        if kind == b"IEND":
            out += after
        out += raw
    with open(os.path.join(d, "png_chunks.png"), "wb") as f:
        f.write(out)
    add("png_chunks.png", 1)
    makerefused(d, data)
    with open(os.path.join(d, "manifest"), "w") as f:
        f.write("\n".join(manifest) + "\n")
    return 0


def makerefused(d, png):
    from PIL import Image
    base = os.path.join(d, "base.ppm")
    subprocess.run([CONVERT, base, "-type", "palette", "-compress", "RLE", "BMP3:" + os.path.join(d, "refused_rle.bmp")],
                   check=True)
    subprocess.run([CONVERT, base, "-depth", "5", "-define", "bmp:subtype=RGB565",
                    os.path.join(d, "refused_16.bmp")], check=True)
    Image.open(base).convert("1").save(os.path.join(d, "grey1.png"))
    with open(os.path.join(d, "refused_truncated.png"), "wb") as f:
        f.write(png[:len(png) // 2])
    corrupt = bytearray(png)
    at = png.index(b"IDAT") + 40
    corrupt[at] ^= 0x55
    with open(os.path.join(d, "refused_corrupt.png"), "wb") as f:
        f.write(corrupt)
    # A header that claims 65535 x 65535 RGBA pixels of 16 bits.
    ihdr = struct.pack(">IIBBBBB", 65535, 65535, 16, 6, 0, 0, 0)
    huge = png[:8] + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(bytes(1000))) + chunk(b"IEND", b"")
    with open(os.path.join(d, "refused_huge.png"), "wb") as f:
        f.write(huge)
    with open(os.path.join(d, "bmp_24v3.bmp"), "rb") as f:
        bmp = f.read()
    with open(os.path.join(d, "refused_truncated.bmp"), "wb") as f:
        f.write(bmp[:-100])
    with open(os.path.join(d, "refused.txt"), "wb") as f:
        f.write(b"not a picture at all\n")


def magick(path):
    # ImageMagick's view: 16-bit RGBA samples, and the picture's depth.
    out = subprocess.run([CONVERT, path, "-format", "%w %h %z", "info:"], check=True, capture_output=True,
                         text=True).stdout.split()
    w, h, depth = int(out[0]), int(out[1]), int(out[2])
    raw = subprocess.run([CONVERT, path, "-depth", "16", "-endian", "MSB", "rgba:-"], check=True, capture_output=True).stdout
    return w, h, depth, struct.unpack(">%dH" % (len(raw) // 2), raw)


def check(cover, stego, n):
    from PIL import Image
    a, b = Image.open(cover), Image.open(stego)
    if a.size != b.size or a.mode != b.mode or a.info.get("interlace") != b.info.get("interlace"):
        print("Pillow decodes differently: %s %s against %s %s" % (a.size, a.mode, b.size, b.mode))
        return 1
    palette = a.mode == "P"
    if palette and a.getpalette() != b.getpalette():
        print("Pillow: the palettes differ")
        return 1
    bands = a.getbands()
    key = a.info.get("transparency") if a.mode in ("RGB", "L", "I") else None
    key = (key,) if isinstance(key, int) else key
    changed = 0
    for i, (p, q) in enumerate(zip(a.getdata(), b.getdata())):
        p = p if isinstance(p, tuple) else (p,)
        q = q if isinstance(q, tuple) else (q,)
        hidden = "A" in bands and p[bands.index("A")] == 0
        if key is not None and (p == key) != (q == key):
            print("Pillow: pixel %d became or stopped being the transparent colour" % i)
            return 1
        for k, (u, v) in enumerate(zip(p, q)):
            if u == v:
                continue
            # An index takes the new low bits; a sample steps to the nearest
            # value with them within its block of 16.
            moved = (u ^ v) >> n if palette else abs(u - v) >> n
            if bands[k] == "A" or hidden or moved:
                print("Pillow: pixel %d band %s: %d became %d" % (i, bands[k], u, v))
                return 1
            changed += 1
    # ImageMagick: alpha equal; colours within the low bits (scaled to 16 bits),
    # or within 24 levels for palette pictures.
    wa, ha, depth, sa = magick(cover)
    wb, hb, depthb, sb = magick(stego)
    if (wa, ha, depth) != (wb, hb, depthb):
        print("ImageMagick decodes differently")
        return 1
    scale = 257 if depth <= 8 else 1
    limit = 24 * 257 if palette else ((1 << n) - 1) * scale
    seen = 0
    for i in range(0, len(sa), 4):
        for k in range(4):
            diff = abs(sa[i + k] - sb[i + k])
            if diff > (0 if k == 3 else limit):
                print("ImageMagick: pixel %d channel %d: %d became %d" % (i // 4, k, sa[i + k], sb[i + k]))
                return 1
            seen += diff != 0
    print(max(changed, seen))
    return 0


def newidat(src, dst, change):
    with open(src, "rb") as f:
        data = f.read()
    idat = b"".join(raw[8:-4] for kind, raw in chunks(data) if kind == b"IDAT")
    out = data[:8]
    done = False
    for kind, raw in chunks(data):
        if kind != b"IDAT":
            out += raw
        elif not done:
            out += chunk(b"IDAT", change(data, zlib.decompress(idat)))
            done = True
    with open(dst, "wb") as f:
        f.write(out)
    return 0


def recompress(src, dst, level):
    return newidat(src, dst, lambda data, raw: zlib.compress(raw, level))


def refilter(src, dst):
    def sub(data, raw):
        w, h, depth, ctype, _, _, interlace = struct.unpack(">IIBBBBB", data[16:29])
        bpp = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[ctype] * depth // 8
        if depth < 8 or interlace:
            raise SystemExit("refilter takes non-interlaced pictures of 8 or 16 bits")
        stride = w * bpp
        out = bytearray()
        prev = bytearray(stride)
        for y in range(h):
            ftype = raw[y * (stride + 1)]
            line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
            for x in range(stride):  # undo the row's filter
                a = line[x - bpp] if x >= bpp else 0
                b = prev[x]
                c = prev[x - bpp] if x >= bpp else 0
                if ftype == 1:
                    line[x] = (line[x] + a) & 255
                elif ftype == 2:
                    line[x] = (line[x] + b) & 255
                elif ftype == 3:
                    line[x] = (line[x] + (a + b) // 2) & 255
                elif ftype == 4:
                    pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                    line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
            out.append(1)
            out += bytes((line[x] - (line[x - bpp] if x >= bpp else 0)) & 255 for x in range(stride))
            prev = line
        return zlib.compress(bytes(out), 6)
    return newidat(src, dst, sub)


def addchunk(src, dst):
    with open(src, "rb") as f:
        data = f.read()
    at = data.rindex(b"IEND") - 4
    with open(dst, "wb") as f:
        f.write(data[:at] + chunk(b"tEXt", b"Comment\0added by a viewer") + data[at:])
    return 0


def convert(src, dst):
    from PIL import Image
    Image.open(src).save(dst)
    return 0


def main():
    if sys.argv[1] == "make":
        return make(sys.argv[2])
    if sys.argv[1] == "recompress":
        return recompress(sys.argv[2], sys.argv[3], int(sys.argv[4]) if len(sys.argv) > 4 else 1)
    if sys.argv[1] == "refilter":
        return refilter(sys.argv[2], sys.argv[3])
    if sys.argv[1] == "addchunk":
        return addchunk(sys.argv[2], sys.argv[3])
    if sys.argv[1] == "convert":
        return convert(sys.argv[2], sys.argv[3])
    if sys.argv[1] == "check":
        return check(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    return 2


if __name__ == "__main__":
    sys.exit(main())
