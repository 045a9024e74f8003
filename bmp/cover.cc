/*
 * Wraps a BMP file as a cover whose samples are read and changed in place within the file's own
 * bytes. openbmp checks the header with readbmp, fills the raster layout from it and points base
 * at those bytes, so file() returns the changed picture with no encoding step.
 */
#include "bmp/cover.h"

#include <algorithm>
#include <cstdio>

#include "bmp/bmp.h"
#include "picture/raster.h"

namespace {

// Carries in the file's own pixel rows (base is the file).
struct BmpCover final : RasterPicture {
  std::vector<uint8_t> bytes;
  BmpPicture bmp;

  int bitsperpixel() const override { return bmp.bitsperpixel; }

  std::string describe() const override {
    char text[200];
    snprintf(text, sizeof text, "BMP, %ux%u, %d bits per pixel, %s, %d-byte header%s%s%s", bmp.width, bmp.height,
             bmp.bitsperpixel, bmp.topdown ? "top-down" : "bottom-up", bmp.headersize, layout.index ? ", " : "",
             layout.index ? (std::to_string(bmp.npalette) + "-colour palette (close colours only)").c_str() : "",
             layout.alpha >= 0 ? ", transparent pixels left out" : "");
    return text;
  }

  bool samples(SampleView* v) override {
    // Palette pictures carry in index bytes, so they offer no colour view.
    if (layout.index) return false;
    // The colour samples lie side by side, in whatever order.
    const int first = std::min({layout.colour[0], layout.colour[1], layout.colour[2]});
    // For example, offsets {2,1,0} give first 0 and a span of 2, so the view starts at the lowest
    // offset; colours with a gap between them give no view.
    if (std::max({layout.colour[0], layout.colour[1], layout.colour[2]}) - first != 2) return false;
    *v = SampleView{bytes.data() + layout.toprow + first, layout.width, layout.height, layout.rowstep,
                    layout.pixelbytes, 3};
    return true;
  }

  // The samples are changed inside bytes itself, so there is nothing to rebuild.
  bool encode(const char**) override { return true; }
  const std::vector<uint8_t>& file() const override { return bytes; }
};

bool sniffbmp(const uint8_t* head, size_t len) { return len >= 2 && head[0] == 'B' && head[1] == 'M'; }

OpenEnd openbmp(std::vector<uint8_t>&& file, std::unique_ptr<Picture>* out, const char** why) {
  auto c = std::make_unique<BmpCover>();
  c->bytes = std::move(file);
  BmpPicture& b = c->bmp;
  const BmpRead r = readbmp(c->bytes.data(), c->bytes.size(), MAX_SAMPLES, &b, why);
  // A kind of BMP not taken is refused rather than called damaged.
  if (r == BmpRead::unsupported) return OpenEnd::refused;
  if (r != BmpRead::ok) return OpenEnd::damaged;
  SampleLayout& l = c->layout;
  l.width = b.width;
  l.height = b.height;
  l.toprow = bmprow(b, 0);
  // Bottom-up files store the top row last, so moving down the picture steps back one stride:
  // height 3 and stride 12 put toprow at pixels + 24, with rowstep -12.
  l.rowstep = b.topdown ? static_cast<int64_t>(b.stride) : -static_cast<int64_t>(b.stride);
  l.pixelbytes = b.pixelbytes;
  l.ncolour = b.ncolour;
  // Red, green, blue, as every format visits them.
  for (int k = 0; k < l.ncolour; ++k) l.colour[k] = b.colour[l.ncolour - 1 - k];
  l.samplebytes = 1;
  l.alpha = b.alpha;
  l.index = b.bitsperpixel == 8;
  l.maxbits = MAX_CARRIER_BITS;
  l.palette = b.palette;
  l.npalette = b.npalette;
  c->base = c->bytes.data();
  *out = std::move(c);
  return OpenEnd::ok;
}

}  // namespace

const PictureFormat BMP_FORMAT = {"BMP", sniffbmp, openbmp};
