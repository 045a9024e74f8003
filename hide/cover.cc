#include "hide/cover.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

CoverFormat coverformat(const uint8_t* head, size_t len) {
  static const uint8_t png[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (len >= 8 && memcmp(head, png, 8) == 0) return CoverFormat::png;
  if (len >= 2 && head[0] == 'B' && head[1] == 'M') return CoverFormat::bmp;
  if (len >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return CoverFormat::jpeg;
  if (len >= 1 && head[0] == 0x0A) return CoverFormat::pcx;
  return CoverFormat::unknown;
}

bool opencover(Cover& c) {
  if (c.format != CoverFormat::pcx) return false;
  unsigned char h[PCX_HEADER_SIZE] = {};
  memcpy(h, c.file.data(), std::min(c.file.size(), sizeof h));
  decodepcxheader(h, c.pcx);
  c.bitsperpixel = c.pcx.bitsperpixel;
  const size_t size = c.file.size();
  c.dataend = size;
  c.palette = false;
  if (haspalette256(c.pcx) && size >= PCX_PALETTE_SIZE + 1 &&
      c.file[size - PCX_PALETTE_SIZE - 1] == PCX_PALETTE_MARKER) {
    c.palette = true;
    c.dataend = size - PCX_PALETTE_SIZE;
  }
  c.closecolours = c.palette && c.pcx.bitsperpixel == 8 && c.pcx.nplanes == 1;
  return size >= PCX_HEADER_SIZE;
}

int maxbits(const Cover& c) { return std::clamp(c.bitsperpixel, 0, 4); }

void coverdetail::usablegroups(const Cover& c, int n, bool usable[256]) {
  for (int g = 0; g < 256; ++g) usable[g] = true;
  if (!c.closecolours) return;
  const uint8_t* pal = c.file.data() + c.file.size() - PCX_PALETTE_SIZE;
  const int size = 1 << n;
  for (int g = 0; g < 256 >> n; ++g) {
    bool ok = true;
    for (int ch = 0; ch < 3; ++ch) {
      int lo = 255;
      int hi = 0;
      for (int k = 0; k < size; ++k) {
        const int v = pal[3 * (g * size + k) + ch];
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
      if (hi - lo > CLOSE_LEVELS) ok = false;
    }
    usable[g] = ok;
  }
}

uint64_t countcarriers(Cover& c, int n, CarrierSet set, VisitEnd* end) {
  uint64_t count = 0;
  *end = visitcarriers(c, n, set, [&count](uint8_t&) { ++count; });
  return count;
}

VisitEnd measurecover(Cover& c, CoverMeasure* m) {
  *m = CoverMeasure{};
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
  uint64_t sealed[5] = {};
  uint64_t literals = 0;
  const VisitEnd how = coverdetail::walkliterals(c, [&](size_t at, unsigned b, unsigned left, unsigned right) {
    ++literals;
    for (int n = 1; n <= 4; ++n) sealed[n] += coverdetail::sealedcarrier(b, left, right, n, usable[n]);
    while (at >= start + fill) {
      crypto_generichash_update(&st, block, fill);
      start += fill;
      fill = std::min(size - start, sizeof block);
      memcpy(block, d + start, fill);
    }
    block[at - start] = static_cast<uint8_t>(b & 0xF0);
  });
  while (fill > 0) {
    crypto_generichash_update(&st, block, fill);
    start += fill;
    fill = std::min(size - start, sizeof block);
    memcpy(block, d + start, fill);
  }
  crypto_generichash_final(&st, m->salt, COVER_SALT_BYTES);
  for (int n = 1; n <= 4; ++n) m->sealed[n] = sealed[n];
  m->literals = literals;
  return how;
}

VisitEnd coversalt(Cover& c, uint8_t salt[COVER_SALT_BYTES]) {
  CoverMeasure m;
  const VisitEnd how = measurecover(c, &m);
  memcpy(salt, m.salt, COVER_SALT_BYTES);
  return how;
}
