#include "png/cover.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include "picture/raster.h"
#include "png/png.h"

namespace {

// Carries in its decoded raster (base).
struct PngCover final : RasterPicture {
  // The file without its image data chunks (they stood at png.idatbegin),
  // until encode puts the compressed raster back.
  std::vector<uint8_t> bytes;
  PngPicture png;

  int bitsperpixel() const override { return png.depth; }
  bool reencodes() const override { return true; }

  std::string describe() const override {
    static const char* const kTypes[] = {"grey", "", "RGB", "palette", "grey and alpha", "", "RGBA"};
    char text[200];
    snprintf(text, sizeof text, "PNG, %ux%u, %s, %d bits per %s%s%s%s%s", png.width, png.height,
             png.colourtype <= 6 ? kTypes[png.colourtype] : "?", png.depth, layout.index ? "index" : "sample",
             png.interlace != 0 ? ", interlaced" : "", layout.index ? ", " : "",
             layout.index ? (std::to_string(png.npalette) + "-colour palette (close colours only)").c_str() : "",
             layout.alpha >= 0 || layout.haskey ? ", transparent pixels left out" : "");
    return text;
  }

  bool samples(SampleView* v) override {
    if (layout.index || layout.samplebytes != 1 || layout.maxbits == 0) return false;
    *v = SampleView{png.raster.data(), layout.width, layout.height, layout.rowstep, layout.pixelbytes, layout.ncolour};
    return true;
  }

  bool encode(const char** why) override {
    std::vector<uint8_t> out;
    // The meter goes on through the compression.
    PngProgress progress;
    if (meter != nullptr) {
      progress.report = [](void* ctx, uint64_t done, uint64_t total) {
        progressbar(*static_cast<Meter*>(ctx), static_cast<int64_t>(done), static_cast<int64_t>(total));
      };
      progress.context = meter;
    }
    if (!writepng(png, bytes.data(), bytes.size(), &out, why, &progress)) return false;
    bytes.swap(out);
    png.idatend = png.idatbegin;
    return true;
  }

  const std::vector<uint8_t>& file() const override { return bytes; }
};

bool sniffpng(const uint8_t* head, size_t len) {
  static const uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  return len >= 8 && memcmp(head, kSignature, 8) == 0;
}

OpenEnd openpng(std::vector<uint8_t>&& file, std::unique_ptr<Picture>* out, const char** why) {
  auto c = std::make_unique<PngCover>();
  PngPicture& p = c->png;
  if (readpng(file.data(), file.size(), MAX_SAMPLES, &p, why) != PngRead::ok) return OpenEnd::damaged;
  // The image data is decoded: only the rest of the file is kept.
  c->bytes.reserve(file.size() - (p.idatend - p.idatbegin));
  c->bytes.insert(c->bytes.end(), file.begin(), file.begin() + static_cast<ptrdiff_t>(p.idatbegin));
  c->bytes.insert(c->bytes.end(), file.begin() + static_cast<ptrdiff_t>(p.idatend), file.end());
  p.idatend = p.idatbegin;
  file.clear();
  file.shrink_to_fit();

  SampleLayout& l = c->layout;
  l.width = p.width;
  l.height = p.height;
  l.toprow = 0;
  l.rowstep = static_cast<int64_t>(p.rowbytes);
  l.samplebytes = p.depth == 16 ? 2 : 1;
  l.pixelbytes = p.channels * l.samplebytes;
  l.index = p.colourtype == 3;
  // Colour types: 0 grey, 2 RGB, 3 palette, 4 grey and alpha, 6 RGBA.
  l.ncolour = p.colourtype == 2 || p.colourtype == 6 ? 3 : 1;
  for (int k = 0; k < l.ncolour; ++k) l.colour[k] = k * l.samplebytes + l.samplebytes - 1;
  l.alpha = p.colourtype == 4 || p.colourtype == 6 ? l.ncolour * l.samplebytes : -1;
  l.haskey = p.haskey;
  for (int k = 0; k < 3; ++k) l.key[k] = p.key[k];
  // Grey below 8 bits has no level to spare; a small palette gives up to
  // its bits.
  l.maxbits = l.index ? std::min(p.depth, MAX_CARRIER_BITS) : p.depth >= 8 ? MAX_CARRIER_BITS : 0;
  l.palette = p.palette;
  l.palettealpha = p.palettealpha;
  l.npalette = p.npalette;
  c->base = p.raster.data();
  *out = std::move(c);
  return OpenEnd::ok;
}

}  // namespace

const PictureFormat PNG_FORMAT = {"PNG", sniffpng, openpng};

std::string pnglibraries() {
  const png_uint_32 v = png_access_version_number();
  return "libpng " + std::to_string(v / 10000) + "." + std::to_string(v / 100 % 100) + "." + std::to_string(v % 100) +
         ", zlib " + zlibVersion() + ", libdeflate " + LIBDEFLATE_VERSION_STRING;
}
