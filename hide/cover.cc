/*
 * Recognises a cover picture by its first bytes, opens it into a SampleLayout (PNG, BMP) or PCX
 * fields, and counts its carriers and hashes its salt. opencover must run first: the counting,
 * salting and measuring read the layout, keepat and dataend it sets. A PNG's image data chunks are
 * cut from c.file on opening, and encodecover compresses the raster back into it. measurecover
 * gets PCX literal and sealed counts and the salt from a single walk, while PNG and BMP counts
 * come from visitcarriers.
 */
#include "hide/cover.h"

#include <sodium.h>

#include <algorithm>
#include <bit>
#include <cstring>

CoverFormat coverformat(const uint8_t* head, size_t len) {
  static const uint8_t png[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (len >= 8 && memcmp(head, png, 8) == 0) return CoverFormat::png;
  if (len >= 2 && head[0] == 'B' && head[1] == 'M') return CoverFormat::bmp;
  if (len >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return CoverFormat::jpeg;
  // A lone first byte decides PCX, so this test comes after the longer signatures.
  if (len >= 1 && head[0] == 0x0A) return CoverFormat::pcx;
  return CoverFormat::unknown;
}

namespace {

bool openpng(Cover& c) {
  PngPicture& p = c.png;
  const PngRead r = readpng(c.file.data(), c.file.size(), MAX_SAMPLES, &p, &c.why);
  if (r != PngRead::ok) return false;
  // The image data is decoded: only the rest of the file is kept.
  std::vector<uint8_t> rest;
  // Bytes idatbegin up to idatend are the image data chunks; the kept file is what lies before and
  // after them, spliced together.
  rest.reserve(c.file.size() - (p.idatend - p.idatbegin));
  rest.insert(rest.end(), c.file.begin(), c.file.begin() + static_cast<ptrdiff_t>(p.idatbegin));
  rest.insert(rest.end(), c.file.begin() + static_cast<ptrdiff_t>(p.idatend), c.file.end());
  c.file.swap(rest);
  p.idatend = p.idatbegin;

  SampleLayout& l = c.layout;
  l.inraster = true;
  l.width = p.width;
  l.height = p.height;
  l.toprow = 0;
  l.rowstep = static_cast<int64_t>(p.rowbytes);
  l.samplebytes = p.depth == 16 ? 2 : 1;
  l.pixelbytes = p.channels * l.samplebytes;
  l.index = p.colourtype == 3;
  // Colour types: 0 grey, 2 RGB, 3 palette, 4 grey and alpha, 6 RGBA.
  l.ncolour = p.colourtype == 2 || p.colourtype == 6 ? 3 : 1;
  // Offset of each colour sample's low byte: 16-bit RGB, high byte first, gives 1, 3 and 5; 8-bit
  // RGB gives 0, 1 and 2.
  for (int k = 0; k < l.ncolour; ++k) l.colour[k] = k * l.samplebytes + l.samplebytes - 1;
  // Alpha follows the colour samples: offset 3 for 8-bit RGBA, 2 for 16-bit grey and alpha.
  l.alpha = p.colourtype == 4 || p.colourtype == 6 ? l.ncolour * l.samplebytes : -1;
  l.haskey = p.haskey;
  for (int k = 0; k < 3; ++k) l.key[k] = p.key[k];
  // Grey below 8 bits has no level to spare; a small palette gives up to
  // its bits.
  l.maxbits = l.index ? std::min(p.depth, 4) : p.depth >= 8 ? 4 : 0;
  c.bitsperpixel = p.depth;
  c.closecolours = l.index;
  return true;
}

bool openbmp(Cover& c) {
  BmpPicture& b = c.bmp;
  const BmpRead r = readbmp(c.file.data(), c.file.size(), MAX_SAMPLES, &b, &c.why);
  c.refused = r == BmpRead::unsupported;
  if (r != BmpRead::ok) return false;
  SampleLayout& l = c.layout;
  l.inraster = false;
  l.width = b.width;
  l.height = b.height;
  l.toprow = bmprow(b, 0);
  // A bottom-up file stores the top row last, so starting at bmprow(b, 0) and stepping back by the
  // stride still visits rows top to bottom.
  l.rowstep = b.topdown ? static_cast<int64_t>(b.stride) : -static_cast<int64_t>(b.stride);
  l.pixelbytes = b.pixelbytes;
  l.ncolour = b.ncolour;
  for (int k = 0; k < 3; ++k) l.colour[k] = b.colour[k];
  l.samplebytes = 1;
  l.alpha = b.alpha;
  l.index = b.bitsperpixel == 8;
  l.maxbits = 4;
  c.bitsperpixel = b.bitsperpixel;
  c.closecolours = l.index;
  return true;
}

}  // namespace

bool opencover(Cover& c) {
  c.readsize = c.file.size();
  c.why = nullptr;
  c.refused = false;
  if (c.format == CoverFormat::png) return openpng(c);
  if (c.format == CoverFormat::bmp) return openbmp(c);
  if (c.format != CoverFormat::pcx) return false;
  unsigned char h[PCX_HEADER_SIZE] = {};
  // A file shorter than the header is decoded from a zero-padded copy, and the size test at the
  // end then returns false.
  memcpy(h, c.file.data(), std::min(c.file.size(), sizeof h));
  decodepcxheader(h, c.pcx);
  c.bitsperpixel = c.pcx.bitsperpixel;
  const size_t size = c.file.size();
  c.dataend = size;
  c.palette = false;
  // The palette counts only when its marker stands just before the last PCX_PALETTE_SIZE bytes;
  // dataend then stops before those colour bytes.
  if (haspalette256(c.pcx) && size >= PCX_PALETTE_SIZE + 1 &&
      c.file[size - PCX_PALETTE_SIZE - 1] == PCX_PALETTE_MARKER) {
    c.palette = true;
    c.dataend = size - PCX_PALETTE_SIZE;
  }
  c.closecolours = c.palette && c.pcx.bitsperpixel == 8 && c.pcx.nplanes == 1;
  // A header that announces a palette without its marker keeps the byte where the marker would
  // stand, when the file is long enough for one.
  c.keepat = haspalette256(c.pcx) && !c.palette && size >= PCX_PALETTE_SIZE + 1 ? size - PCX_PALETTE_SIZE - 1 : SIZE_MAX;
  return size >= PCX_HEADER_SIZE;
}

bool encodecover(Cover& c) {
  if (c.format != CoverFormat::png) return true;
  std::vector<uint8_t> out;
  if (!writepng(c.png, c.file.data(), c.file.size(), &out, &c.why)) return false;
  c.file.swap(out);
  return true;
}

int maxbits(const Cover& c) {
  if (c.format == CoverFormat::png || c.format == CoverFormat::bmp) return c.layout.maxbits;
  // PCX bits per pixel are clamped to 0..4: 8 bits allow 4, 1 bit allows 1.
  return std::clamp(c.bitsperpixel, 0, 4);
}

// Groups hold 2^n entries; with n = 2, group 3 is indices 12 to 15, usable only when the palette
// has at least 16 entries, each channel's range over them is at most CLOSE_LEVELS and no alpha is
// zero. Groups from 256 >> n on are unusable.
void coverdetail::usablegroups(const uint8_t (*rgb)[3], const uint8_t* alpha, int npalette, int n, bool usable[256]) {
  const int size = 1 << n;
  for (int g = 0; g < 256 >> n; ++g) {
    bool ok = (g + 1) * size <= npalette;
    for (int ch = 0; ch < 4 && ok; ++ch) {
      if (ch == 3 && alpha == nullptr) break;
      int lo = 255;
      int hi = 0;
      for (int k = 0; k < size; ++k) {
        const int i = g * size + k;
        const int v = ch < 3 ? rgb[i][ch] : alpha[i];
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
      if (hi - lo > CLOSE_LEVELS || (ch == 3 && lo == 0)) ok = false;
    }
    usable[g] = ok;
  }
  for (int g = 256 >> n; g < 256; ++g) usable[g] = false;
}

void coverdetail::usablegroups(const Cover& c, int n, bool usable[256]) {
  if (!c.closecolours) {
    for (int g = 0; g < 256; ++g) usable[g] = true;
    return;
  }
  if (c.format == CoverFormat::png) {
    usablegroups(c.png.palette, c.png.palettealpha, c.png.npalette, n, usable);
  } else if (c.format == CoverFormat::bmp) {
    usablegroups(c.bmp.palette, nullptr, c.bmp.npalette, n, usable);
  } else {
    // For PCX closecolours needs the palette found, so the last PCX_PALETTE_SIZE bytes are read as
    // 256 red, green and blue triples.
    const auto* pal = reinterpret_cast<const uint8_t(*)[3]>(c.file.data() + c.file.size() - PCX_PALETTE_SIZE);
    usablegroups(pal, nullptr, 256, n, usable);
  }
}

uint64_t countcarriers(Cover& c, int n, CarrierSet set, VisitEnd* end) {
  uint64_t count = 0;
  *end = visitcarriers(c, n, set, [&count](uint8_t&) { ++count; });
  return count;
}

namespace {

void addle32(crypto_generichash_state* st, uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 24)};
  crypto_generichash_update(st, b, sizeof b);
}

void samplesalt(Cover& c, uint8_t salt[COVER_SALT_BYTES]) {
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, COVER_SALT_BYTES);
  const SampleLayout& l = c.layout;
  const bool png = c.format == CoverFormat::png;
  // The format tag keeps a PNG and a BMP of equal samples apart.
  crypto_generichash_update(&st, reinterpret_cast<const uint8_t*>(png ? "PNG" : "BMP"), 3);
  addle32(&st, l.width);
  addle32(&st, l.height);
  const uint8_t* base = l.inraster ? c.png.raster.data() : c.file.data();
  const size_t rowlen = static_cast<size_t>(l.width) * static_cast<size_t>(l.pixelbytes);
  std::vector<uint8_t> row(rowlen);
  for (uint32_t y = 0; y < l.height; ++y) {
    const uint8_t* from = base + static_cast<int64_t>(l.toprow) + l.rowstep * static_cast<int64_t>(y);
    memcpy(row.data(), from, rowlen);
    for (size_t at = 0; at < rowlen; at += static_cast<size_t>(l.pixelbytes)) {
      // Hiding changes at most bits 3..0 of a colour sample's low byte, so those are cleared;
      // alpha and high bytes are hashed whole.
      for (int k = 0; k < l.ncolour; ++k) row[at + static_cast<size_t>(l.colour[k])] &= 0xF0;
    }
    crypto_generichash_update(&st, row.data(), rowlen);
  }
  if (png) {
    crypto_generichash_update(&st, c.file.data(), c.file.size());
  } else {
    // Pixel rows span pixels up to rowsend; the bytes before them and after them are hashed.
    const size_t rowsend = c.bmp.pixels + c.bmp.stride * c.bmp.height;
    crypto_generichash_update(&st, c.file.data(), c.bmp.pixels);
    crypto_generichash_update(&st, c.file.data() + rowsend, c.file.size() - rowsend);
  }
  crypto_generichash_final(&st, salt, COVER_SALT_BYTES);
}

}  // namespace

VisitEnd measurecover(Cover& c, CoverMeasure* m, bool wantsalt) {
  *m = CoverMeasure{};
  if (c.format != CoverFormat::pcx) {
    VisitEnd end = VisitEnd::done;
    m->literals = countcarriers(c, 1, CarrierSet::classic, &end);
    // Only palettes and a transparent colour make the carriers depend on n.
    const bool same = !c.layout.index && !c.layout.haskey;
    for (int n = 1; n <= maxbits(c); ++n) {
      // Without palette or key the sealed set is every sample, so its count is the classic one.
      m->sealed[n] = same ? m->literals : countcarriers(c, n, CarrierSet::sealed, &end);
    }
    if (wantsalt) samplesalt(c, m->salt);
    return VisitEnd::done;
  }
  bool usable[5][256];
  for (int n = 1; n <= 4; ++n) coverdetail::usablegroups(c, n, usable[n]);
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, COVER_SALT_BYTES);
  const uint8_t* d = c.file.data();
  const size_t size = c.file.size();
  // The file goes to the hash a block at a time through a scratch copy in
  // which the walk clears the literals' low bits as it passes them.
  static thread_local uint8_t block[1 << 16];
  size_t start = 0;  // file offset of block[0]
  size_t fill = std::min(size, sizeof block);
  memcpy(block, d, fill);
  // Literals by byte and by how many of bits 7..1 decide the neighbour
  // rule (the bit width of the nearest neighbour's exclusive-or, at most
  // 5): one count per literal, the carriers of every bit count follow.
  static thread_local uint64_t widthcounts[6][256];
  uint64_t (*const widths)[256] = widthcounts;  // looked up once, not per literal
  memset(widths, 0, sizeof widthcounts);
  const size_t keepat = c.keepat;
  const VisitEnd how = coverdetail::walkliterals(c, [&](size_t at, unsigned b, unsigned left, unsigned right) {
    // Width 0 makes no carrier: the byte that must keep its value.
    ++widths[at == keepat ? 0 : std::min(std::bit_width(std::min(left ^ b, right ^ b)), 5u)][b];
    if (!wantsalt) return;
    // Literals come in rising offsets, so each block wholly before at is hashed with its literals
    // already cleared and the next is loaded, until at falls in the current block.
    while (at >= start + fill) {
      crypto_generichash_update(&st, block, fill);
      start += fill;
      fill = std::min(size - start, sizeof block);
      memcpy(block, d + start, fill);
    }
    block[at - start] = static_cast<uint8_t>(b & 0xF0);
  });
  // The file past the last literal, palette included, is hashed unchanged.
  while (wantsalt && fill > 0) {
    crypto_generichash_update(&st, block, fill);
    start += fill;
    fill = std::min(size - start, sizeof block);
    memcpy(block, d + start, fill);
  }
  crypto_generichash_final(&st, m->salt, COVER_SALT_BYTES);
  for (int w = 0; w <= 5; ++w) {
    for (int b = 0; b < 256; ++b) {
      m->literals += widths[w][b];
      // Bits 7..n differ from both neighbours when the width exceeds n.
      for (int n = 1; n < w && n <= 4; ++n) m->sealed[n] += usable[n][b >> n] ? widths[w][b] : 0;
    }
  }
  // PCX returns the walk's own end, truncated when the picture data were cut short.
  return how;
}

VisitEnd coversalt(Cover& c, uint8_t salt[COVER_SALT_BYTES]) {
  CoverMeasure m;
  const VisitEnd how = measurecover(c, &m, true);
  memcpy(salt, m.salt, COVER_SALT_BYTES);
  return how;
}
