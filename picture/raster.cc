#include "picture/raster.h"

#include <cstring>
#include <vector>

#include "picture/palette.h"
#include "picture/step.h"

namespace {

// A pixel whose alpha is zero: its colour is never seen.
inline bool transparent(const SampleLayout& l, const uint8_t* px) {
  return px[l.alpha] == 0 && (l.samplebytes == 1 || px[l.alpha + 1] == 0);
}

// A pixel that has the transparent colour in the bits a carrier's change
// never reaches (the high byte, bits 7..4 of the low byte), so hiding can
// neither make nor unmake it.
inline bool keyed(const SampleLayout& l, const uint8_t* px) {
  for (int k = 0; k < l.ncolour; ++k) {
    const int at = l.colour[k];
    if (l.samplebytes == 2 && px[at - 1] != l.key[k] >> 8) return false;
    if (px[at] >> 4 != (l.key[k] & 0xFF) >> 4) return false;
  }
  return true;
}

// Calls f(b) for every carrier of set for n bits, in raster order. Indices
// of the sealed set lie in usable groups.
template <typename F>
void visitsamples(const SampleLayout& l, uint8_t* base, int n, CarrierSet set, Meter* meter, F&& f) {
  if (l.maxbits == 0) return;
  bool usable[256];
  const bool groups = l.index && set == CarrierSet::sealed;
  if (groups) usablegroups(l.palette, l.palettealpha, l.npalette, n, usable);
  const bool skip = l.alpha >= 0 || l.haskey;
  for (uint32_t y = 0; y < l.height; ++y) {
    if (meter != nullptr && (y & 63) == 0) progressbar(*meter, y, l.height);
    uint8_t* px = base + static_cast<int64_t>(l.toprow) + l.rowstep * static_cast<int64_t>(y);
    if (!skip && !groups && l.ncolour == 3 && l.samplebytes == 1) {
      // Plain colour pictures, the common case.
      for (uint32_t x = 0; x < l.width; ++x, px += l.pixelbytes) {
        f(px[l.colour[0]]);
        f(px[l.colour[1]]);
        f(px[l.colour[2]]);
      }
      continue;
    }
    for (uint32_t x = 0; x < l.width; ++x, px += l.pixelbytes) {
      if (skip && ((l.alpha >= 0 && transparent(l, px)) || (l.haskey && keyed(l, px)))) continue;
      for (int k = 0; k < l.ncolour; ++k) {
        uint8_t& b = px[l.colour[k]];
        if (groups && !usable[b >> n]) continue;
        f(b);
      }
    }
  }
}

uint64_t countsamples(const SampleLayout& l, uint8_t* base, int n, CarrierSet set, Meter* meter) {
  uint64_t count = 0;
  visitsamples(l, base, n, set, meter, [&count](uint8_t&) { ++count; });
  return count;
}

void addle32(const IdentitySink* s, uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 24)};
  addidentity(s, b, sizeof b);
}

}  // namespace

bool rasterchange(const SampleLayout& l, uint8_t& b, int bits, unsigned value, unsigned coin) {
  const unsigned mask = (1u << bits) - 1;
  const uint8_t v = l.index ? static_cast<uint8_t>((b & ~mask) | (value & mask)) : stepto(b, bits, value & mask, coin);
  const bool changed = v != b;
  b = v;
  return changed;
}

void rastermeasure(const SampleLayout& l, uint8_t* base, PictureMeasure* m, Meter* meter) {
  *m = PictureMeasure{};
  m->candidates = countsamples(l, base, 1, CarrierSet::classic, meter);
  // Only palettes and a transparent colour make the carriers depend on n.
  const bool same = !l.index && !l.haskey;
  for (int n = 1; n <= l.maxbits; ++n) {
    m->sealed[n] = same ? m->candidates : countsamples(l, base, n, CarrierSet::sealed, meter);
  }
}

void rasteridentity(const SampleLayout& l, const uint8_t* base, const IdentitySink* s) {
  // What the pixels are, whatever file holds them: the same pixels as PNG
  // and as BMP have the same identity.
  addidentity(s, "pixels", 6);
  addle32(s, l.width);
  addle32(s, l.height);
  const uint8_t kind[4] = {static_cast<uint8_t>(l.ncolour), static_cast<uint8_t>(l.samplebytes),
                           static_cast<uint8_t>(l.alpha >= 0 ? 1 : 0), static_cast<uint8_t>(l.index ? 1 : 0)};
  addidentity(s, kind, sizeof kind);
  if (l.index) {
    uint8_t colours[256][4] = {};
    for (int i = 0; i < l.npalette; ++i) {
      for (int ch = 0; ch < 3; ++ch) colours[i][ch] = l.palette[i][ch];
      colours[i][3] = l.palettealpha != nullptr ? l.palettealpha[i] : 255;
    }
    addle32(s, static_cast<uint32_t>(l.npalette));
    addidentity(s, colours, sizeof colours[0] * static_cast<size_t>(l.npalette));
  }
  if (l.haskey) {
    uint8_t key[6];
    for (int k = 0; k < 3; ++k) {
      key[2 * k] = static_cast<uint8_t>(l.key[k] >> 8);
      key[2 * k + 1] = static_cast<uint8_t>(l.key[k] & 0xF0);
    }
    addidentity(s, key, sizeof key);
  }
  // Every pixel: its colour samples in red, green, blue order, the low
  // byte's low four bits cleared, then its alpha whole.
  const int samplebytes = l.samplebytes;
  const size_t pixelout = static_cast<size_t>((l.ncolour + (l.alpha >= 0 ? 1 : 0)) * samplebytes);
  std::vector<uint8_t> row(static_cast<size_t>(l.width) * pixelout);
  for (uint32_t y = 0; y < l.height; ++y) {
    const uint8_t* px = base + static_cast<int64_t>(l.toprow) + l.rowstep * static_cast<int64_t>(y);
    uint8_t* out = row.data();
    for (uint32_t x = 0; x < l.width; ++x, px += l.pixelbytes) {
      for (int k = 0; k < l.ncolour; ++k) {
        if (samplebytes == 2) *out++ = px[l.colour[k] - 1];
        *out++ = static_cast<uint8_t>(px[l.colour[k]] & 0xF0);
      }
      if (l.alpha >= 0) {
        for (int t = 0; t < samplebytes; ++t) *out++ = px[l.alpha + t];
      }
    }
    addidentity(s, row.data(), row.size());
  }
}

void rastervisit(const SampleLayout& l, uint8_t* base, int bits, CarrierSet set, const CarrierBatches& batches,
                 Meter* meter) {
  uint64_t where[CARRIER_BATCH];
  size_t n = 0;
  uint64_t first = 0;
  visitsamples(l, base, bits, set, meter, [&](uint8_t& b) {
    where[n++] = static_cast<uint64_t>(&b - base);
    if (n < CARRIER_BATCH) [[likely]] return;
    batches.take(batches.ctx, first, where, n);
    first += n;
    n = 0;
  });
  if (n > 0) batches.take(batches.ctx, first, where, n);
}

void rasterlocate(const SampleLayout& l, uint8_t* base, CarrierQuery* q, int nq, Meter* meter) {
  for (int t = 0; t < nq; ++t) {
    CarrierQuery& w = q[t];
    if (w.count == 0) continue;
    uint64_t i = 0;
    size_t k = 0;
    uint64_t next = w.wanted[0];
    visitsamples(l, base, w.bits, w.set, meter, [&](uint8_t& b) {
      if (i++ != next) [[likely]] return;
      w.where[k++] = static_cast<uint64_t>(&b - base);
      next = k < w.count ? w.wanted[k] : UINT64_MAX;
    });
  }
}
