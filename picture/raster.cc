#include "picture/raster.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "picture/palette.h"
#include "picture/step.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// A pixel whose alpha is zero: its colour is never seen.
inline bool transparent(const SampleLayout& l, const uint8_t* px) {
  return px[l.alpha] == 0 && (l.samplebytes == 1 || px[l.alpha + 1] == 0);
}

// The place of sample k of pixel (x, y): the same for the same pixels in
// any file.
inline uint64_t sampleplace(const SampleLayout& l, uint32_t x, uint32_t y, int k) {
  return (static_cast<uint64_t>(y) * l.width + x) * static_cast<uint64_t>(l.ncolour) + static_cast<uint64_t>(k);
}

// A pixel that has the transparent colour in what a carrier's change never
// reaches (the high byte, the low byte's block), so hiding can neither
// make nor unmake it.
inline bool keyed(const SampleLayout& l, const uint8_t* px, uint64_t place) {
  for (int k = 0; k < l.ncolour; ++k) {
    const int at = l.colour[k];
    const int offset = blockoffset(place + static_cast<uint64_t>(k));
    if (l.samplebytes == 2 && px[at - 1] != l.key[k] >> 8) return false;
    if (blockof(px[at], offset) != blockof(l.key[k] & 0xFF, offset)) return false;
  }
  return true;
}

// Calls f(b) for every carrier of set for n bits, in raster order. Indices
// of the sealed set lie in usable groups; colour samples, in blocks within
// 0..255.
template <typename F>
void visitsamples(const SampleLayout& l, uint8_t* base, int n, CarrierSet set, Meter* meter, F&& f) {
  if (l.maxbits == 0) return;
  bool usable[256];
  const bool groups = l.index && set == CarrierSet::sealed;
  if (groups) usablegroups(l.palette, l.palettealpha, l.npalette, n, usable);
  const bool blocks = !l.index;
  const bool skip = l.alpha >= 0 || l.haskey;
  for (uint32_t y = 0; y < l.height; ++y) {
    if (meter != nullptr && (y & 63) == 0) progressbar(*meter, y, l.height);
    uint8_t* px = base + static_cast<int64_t>(l.toprow) + l.rowstep * static_cast<int64_t>(y);
    uint64_t place = sampleplace(l, 0, y, 0);
    if (!skip && blocks && l.ncolour == 3 && l.samplebytes == 1) {
      // Plain colour pictures, the common case.
      for (uint32_t x = 0; x < l.width; ++x, px += l.pixelbytes, place += 3) {
        for (int k = 0; k < 3; ++k) {
          uint8_t& b = px[l.colour[k]];
          if (fullblock(b, blockoffset(place + static_cast<uint64_t>(k)), 255)) f(b);
        }
      }
      continue;
    }
    for (uint32_t x = 0; x < l.width; ++x, px += l.pixelbytes, place += static_cast<uint64_t>(l.ncolour)) {
      if (skip && ((l.alpha >= 0 && transparent(l, px)) || (l.haskey && keyed(l, px, place)))) continue;
      for (int k = 0; k < l.ncolour; ++k) {
        uint8_t& b = px[l.colour[k]];
        if (groups && !usable[b >> n]) continue;
        if (blocks && !fullblock(b, blockoffset(place + static_cast<uint64_t>(k)), 255)) continue;
        f(b);
      }
    }
  }
}

// The place of the sample at offset where from base.
uint64_t placeat(const SampleLayout& l, uint64_t where) {
  const int64_t rel = static_cast<int64_t>(where) - static_cast<int64_t>(l.toprow);
  const int64_t stride = l.rowstep < 0 ? -l.rowstep : l.rowstep;
  int64_t y = 0;
  if (l.rowstep > 0) {
    y = rel / stride;
  } else if (rel < 0) {
    y = (-rel + stride - 1) / stride;
  }
  const int64_t within = rel - l.rowstep * y;
  const auto x = static_cast<uint32_t>(within / l.pixelbytes);
  const int at = static_cast<int>(within % l.pixelbytes);
  int k = 0;
  while (k + 1 < l.ncolour && l.colour[k] != at) ++k;
  return sampleplace(l, x, static_cast<uint32_t>(y), k);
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

bool rasterchange(const SampleLayout& l, uint8_t* base, uint64_t where, int bits, unsigned value, unsigned coin) {
  uint8_t& b = base[where];
  const unsigned mask = (1u << bits) - 1;
  const uint8_t v = l.index ? static_cast<uint8_t>((b & ~mask) | (value & mask))
                            : stepto(b, bits, value & mask, coin, blockoffset(placeat(l, where)));
  const bool changed = v != b;
  b = v;
  return changed;
}

namespace {

// The identity's header: what kind of pixels, whatever file holds them.
void identityhead(const SampleLayout& l, const IdentitySink* s) {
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
      key[2 * k + 1] = static_cast<uint8_t>(l.key[k] & 0xFF);
    }
    addidentity(s, key, sizeof key);
  }
}

// The offset from base of the sample in slot (its place).
inline uint64_t slotwhere(const SampleLayout& l, uint64_t slot) {
  const uint64_t perrow = static_cast<uint64_t>(l.width) * static_cast<uint64_t>(l.ncolour);
  const uint64_t y = slot / perrow;
  const uint64_t rest = slot - y * perrow;
  const uint64_t x = rest / static_cast<uint64_t>(l.ncolour);
  const auto k = static_cast<int>(rest - x * static_cast<uint64_t>(l.ncolour));
  return static_cast<uint64_t>(static_cast<int64_t>(l.toprow) + l.rowstep * static_cast<int64_t>(y) +
                               static_cast<int64_t>(x) * l.pixelbytes + l.colour[k]);
}

// A row of 8-bit samples of opaque pixels, in two passes: the samples in
// place order with their block offsets, then 16 samples at a time their
// blocks and whether each carries (fullblock), straight into the map.
struct PlainRow {
  std::vector<uint8_t> samples, offsets, blocks;

  void start(const SampleLayout& l) {
    const size_t n = static_cast<size_t>(l.width) * static_cast<size_t>(l.ncolour);
    samples.resize(n);
    offsets.resize(n);
    blocks.resize(n);
  }

  void measure(const SampleLayout& l, const uint8_t* px, uint64_t first, CarrierMap* map) {
    const size_t n = blocks.size();
    uint8_t* v = samples.data();
    uint8_t* off = offsets.data();
    uint64_t h = first * kBlockHash;  // blockoffset's product, a place at a time
    if (l.ncolour == 3) {
      // Locals, as the stores below could otherwise alias the layout.
      const int c0 = l.colour[0], c1 = l.colour[1], c2 = l.colour[2];
      const uint32_t width = l.width;
      const int64_t step = l.pixelbytes;
      for (uint32_t x = 0; x < width; ++x, px += step, v += 3, off += 3) {
        v[0] = px[c0];
        v[1] = px[c1];
        v[2] = px[c2];
        off[0] = static_cast<uint8_t>(h >> 60);
        off[1] = static_cast<uint8_t>((h + kBlockHash) >> 60);
        off[2] = static_cast<uint8_t>((h + 2 * kBlockHash) >> 60);
        h += 3 * kBlockHash;
      }
    } else {
      for (uint32_t x = 0; x < l.width; ++x, px += l.pixelbytes) {
        for (int k = 0; k < l.ncolour; ++k, h += kBlockHash) {
          *v++ = px[l.colour[k]];
          *off++ = static_cast<uint8_t>(h >> 60);
        }
      }
    }
    v = samples.data();
    off = offsets.data();
    uint8_t* blk = blocks.data();
    size_t i = 0;
    for (; i < n && ((first + i) & 15) != 0; ++i) one(v[i], off[i], &blk[i], map, first + i);
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
      const uint64_t at = first + i;
      map->words[at >> 6] |= static_cast<uint64_t>(sixteen(v + i, off + i, blk + i)) << (at & 63);
    }
#endif
    for (; i < n; ++i) one(v[i], off[i], &blk[i], map, first + i);
  }

  static void one(uint8_t v, uint8_t off, uint8_t* blk, CarrierMap* map, uint64_t place) {
    const unsigned t = static_cast<unsigned>(v) + off;
    *blk = static_cast<uint8_t>(t >> 4);
    if (t < 256 && (t >= 16 || off == 0)) mapset(map, place);
  }

#if defined(__SSE2__)
  // one() for 16 samples in bytes: v + offset wraps where it passes 255,
  // and the block is then 16 more than the wrapped sum's.
  static unsigned sixteen(const uint8_t* v, const uint8_t* off, uint8_t* blk) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v));
    const __m128i o = _mm_loadu_si128(reinterpret_cast<const __m128i*>(off));
    const __m128i zero = _mm_setzero_si128();
    const __m128i sum = _mm_add_epi8(a, o);
    const __m128i within = _mm_cmpeq_epi8(sum, _mm_adds_epu8(a, o));  // below 256
    const __m128i high = _mm_and_si128(_mm_srli_epi16(sum, 4), _mm_set1_epi8(0x0F));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(blk),
                     _mm_add_epi8(high, _mm_andnot_si128(within, _mm_set1_epi8(16))));
    // Cut at 0: the sum below 16 with a non-zero offset.
    const __m128i cut = _mm_andnot_si128(_mm_cmpeq_epi8(o, zero), _mm_cmpeq_epi8(high, zero));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(cut, within)));
  }
#endif
};

}  // namespace

// Pictures of colour samples: one walk hashes the identity and marks the
// carriers, which are the same for every bit count.
void rastermeasure(const SampleLayout& l, uint8_t* base, PictureMeasure* m, const IdentitySink* identity,
                   CarrierMap* map, Meter* meter) {
  *m = PictureMeasure{};
  if (identity != nullptr) identityhead(l, identity);
  if (l.index) {
    m->candidates = countsamples(l, base, 1, CarrierSet::classic, meter);
    for (int n = 1; n <= l.maxbits; ++n) m->sealed[n] = countsamples(l, base, n, CarrierSet::sealed, meter);
  } else if (l.maxbits > 0) {
    mapstart(map, static_cast<uint64_t>(l.width) * l.height * static_cast<uint64_t>(l.ncolour));
  }
  // Every pixel: its colour samples in red, green, blue order, the low
  // byte as its block (an index: its bits 7..4), then its alpha whole.
  const int samplebytes = l.samplebytes;
  const size_t pixelout = static_cast<size_t>((l.ncolour + (l.alpha >= 0 ? 1 : 0)) * samplebytes);
  const bool mark = !l.index && l.maxbits > 0;
  const bool skip = l.alpha >= 0 || l.haskey;
  // 8-bit samples of opaque pixels, the common case: a row at a time,
  // sixteen samples at once (PlainRow).
  const bool plain = mark && !skip && samplebytes == 1;
  std::vector<uint8_t> row(identity != nullptr && !plain ? static_cast<size_t>(l.width) * pixelout : 0);
  PlainRow plainrow;
  if (plain) plainrow.start(l);
  for (uint32_t y = 0; y < l.height; ++y) {
    if (meter != nullptr && (y & 63) == 0) progressbar(*meter, y, l.height);
    const uint8_t* px = base + static_cast<int64_t>(l.toprow) + l.rowstep * static_cast<int64_t>(y);
    uint8_t* out = row.data();
    uint64_t place = sampleplace(l, 0, y, 0);
    if (plain) {
      plainrow.measure(l, px, place, map);
      if (identity != nullptr) addidentity(identity, plainrow.blocks.data(), plainrow.blocks.size());
      continue;
    }
    for (uint32_t x = 0; x < l.width; ++x, px += l.pixelbytes) {
      const bool visible = !skip || !((l.alpha >= 0 && transparent(l, px)) || (l.haskey && keyed(l, px, place)));
      for (int k = 0; k < l.ncolour; ++k, ++place) {
        const uint8_t v = px[l.colour[k]];
        const int offset = blockoffset(place);
        if (mark && visible && fullblock(v, offset, 255)) mapset(map, place);
        if (identity == nullptr) continue;
        if (samplebytes == 2) *out++ = px[l.colour[k] - 1];
        *out++ = l.index ? static_cast<uint8_t>(v & 0xF0) : blockof(v, offset);
      }
      if (identity != nullptr && l.alpha >= 0) {
        for (int t = 0; t < samplebytes; ++t) *out++ = px[l.alpha + t];
      }
    }
    if (identity != nullptr) addidentity(identity, row.data(), row.size());
  }
  if (mark) {
    mapfinish(map);
    m->candidates = map->count;
    for (int n = 1; n <= l.maxbits; ++n) m->sealed[n] = map->count;
  }
}

void rastervisit(const SampleLayout& l, uint8_t* base, int bits, CarrierSet set, const CarrierBatches& batches,
                 const CarrierMap& map, Meter* meter) {
  uint64_t where[CARRIER_BATCH];
  size_t n = 0;
  uint64_t first = 0;
  if (map.built) {
    mapvisit(map, [&](uint64_t slot) {
      where[n++] = slotwhere(l, slot);
      if (n < CARRIER_BATCH) [[likely]] return;
      batches.take(batches.ctx, first, where, n);
      first += n;
      n = 0;
    });
    if (n > 0) batches.take(batches.ctx, first, where, n);
    return;
  }
  visitsamples(l, base, bits, set, meter, [&](uint8_t& b) {
    where[n++] = static_cast<uint64_t>(&b - base);
    if (n < CARRIER_BATCH) [[likely]] return;
    batches.take(batches.ctx, first, where, n);
    first += n;
    n = 0;
  });
  if (n > 0) batches.take(batches.ctx, first, where, n);
}

void rasterlocate(const SampleLayout& l, uint8_t* base, CarrierQuery* q, int nq, const CarrierMap& map,
                  Meter* meter) {
  if (map.built) {
    for (int t = 0; t < nq; ++t) {
      CarrierQuery& w = q[t];
      mapselect(map, w.wanted, w.count, [&](size_t k, uint64_t slot) { w.where[k] = slotwhere(l, slot); });
    }
    return;
  }
  // Without a palette every bit count has the same carriers, and one walk
  // serves every query.
  if (!l.index && nq > 1) {
    std::vector<size_t> k(static_cast<size_t>(nq), 0);
    std::vector<uint64_t> next(static_cast<size_t>(nq));
    uint64_t soonest = UINT64_MAX;
    for (int t = 0; t < nq; ++t) {
      next[t] = q[t].count > 0 ? q[t].wanted[0] : UINT64_MAX;
      soonest = std::min(soonest, next[t]);
    }
    uint64_t i = 0;
    visitsamples(l, base, 1, CarrierSet::sealed, meter, [&](uint8_t& b) {
      if (i++ != soonest) [[likely]] return;
      soonest = UINT64_MAX;
      for (int t = 0; t < nq; ++t) {
        if (next[t] == i - 1) {
          q[t].where[k[t]++] = static_cast<uint64_t>(&b - base);
          next[t] = k[t] < q[t].count ? q[t].wanted[k[t]] : UINT64_MAX;
        }
        soonest = std::min(soonest, next[t]);
      }
    });
    return;
  }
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
