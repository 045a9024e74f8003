#include "picture/raster.h"

#include <cstring>
#include <vector>

#include "picture/palette.h"

namespace {

// A pixel whose alpha is zero: its colour is never seen.
inline bool transparent(const SampleLayout& l, const uint8_t* px) {
  return px[l.alpha] == 0 && (l.samplebytes == 1 || px[l.alpha + 1] == 0);
}

// A pixel that has the transparent colour in bits above n (so changing
// bits n-1..0 can neither make nor unmake it).
inline bool keyed(const SampleLayout& l, const uint8_t* px, int n) {
  for (int k = 0; k < l.ncolour; ++k) {
    const int at = l.colour[k];
    if (l.samplebytes == 2 && px[at - 1] != l.key[k] >> 8) return false;
    if (px[at] >> n != (l.key[k] & 0xFF) >> n) return false;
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
      if (skip && ((l.alpha >= 0 && transparent(l, px)) || (l.haskey && keyed(l, px, n)))) continue;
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
  addle32(s, l.width);
  addle32(s, l.height);
  const size_t rowlen = static_cast<size_t>(l.width) * static_cast<size_t>(l.pixelbytes);
  std::vector<uint8_t> row(rowlen);
  for (uint32_t y = 0; y < l.height; ++y) {
    const uint8_t* from = base + static_cast<int64_t>(l.toprow) + l.rowstep * static_cast<int64_t>(y);
    memcpy(row.data(), from, rowlen);
    for (size_t at = 0; at < rowlen; at += static_cast<size_t>(l.pixelbytes)) {
      for (int k = 0; k < l.ncolour; ++k) row[at + static_cast<size_t>(l.colour[k])] &= 0xF0;
    }
    addidentity(s, row.data(), rowlen);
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
