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

VisitEnd coversalt(Cover& c, uint8_t salt[COVER_SALT_BYTES]) {
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, COVER_SALT_BYTES);
  const uint8_t* d = c.file.data();
  // Masked literals go through a scratch block, so the hash is fed in
  // large pieces rather than a byte at a time.
  uint8_t block[1 << 16];
  size_t fill = 0;
  size_t done = 0;  // bytes of the file accounted for
  auto add = [&](const uint8_t* p, size_t len) {
    while (len > 0) {
      const size_t take = std::min(len, sizeof block - fill);
      memcpy(block + fill, p, take);
      fill += take;
      p += take;
      len -= take;
      if (fill == sizeof block) {
        crypto_generichash_update(&st, block, fill);
        fill = 0;
      }
    }
  };
  Meter* meter = c.meter;
  c.meter = nullptr;
  const VisitEnd how = visitcarriers(c, 1, CarrierSet::classic, [&](uint8_t& b) {
    const size_t at = static_cast<size_t>(&b - d);
    add(d + done, at - done);
    const uint8_t masked = b & 0xF0;
    add(&masked, 1);
    done = at + 1;
  });
  c.meter = meter;
  add(d + done, c.file.size() - done);
  crypto_generichash_update(&st, block, fill);
  crypto_generichash_final(&st, salt, COVER_SALT_BYTES);
  return how;
}
