#include "pcx/cover.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "pcx/literals.h"
#include "pcx/pcx.h"
#include "picture/carriermap.h"
#include "picture/palette.h"
#include "picture/raster.h"
#include "picture/step.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

struct PcxCover final : Picture {
  std::vector<uint8_t> bytes;
  PcxHeader pcx;
  size_t dataend = 0;
  bool closecolours = false;  // the close-colours rule applies
  // A literal byte that must keep its value: where a 256-colour palette's
  // marker would stand in a picture that announces one but has none, so
  // hiding cannot make one appear. SIZE_MAX: none.
  size_t keepat = SIZE_MAX;
  // Pictures of 8-bit colour samples (three or more planes of 8 bits): a
  // sealed carrier steps to its new value (picture/step.h), so the rule
  // reads bits 7..4, which a step never changes, whatever the bit count.
  // Other pictures' literals hold indices or packed pixels: they take the
  // new low bits, and the rule reads the bits above them.
  bool steps = false;
  std::vector<uint8_t> decoded;  // samples() of the picture
  // The sealed carriers of a picture of samples (the same for every bit
  // count), by file offset: built by measure, for locate and visit.
  CarrierMap map;

  int rulebits(int n) const { return steps ? 4 : n; }

  int maxbits() const override { return std::clamp<int>(pcx.bitsperpixel, 0, MAX_CARRIER_BITS); }
  int bitsperpixel() const override { return pcx.bitsperpixel; }
  bool hasclassic() const override { return true; }
  const char* carriers() const override { return "literals"; }
  // Samples step within fixed blocks here (the neighbour rule reads bits
  // 7..4), so the steps at a block's edge (an eighth) look like low-bit
  // replacement: with fixed blocks the photo set gave 0.05 bits per sample
  // (2.5 % changed). Indices and packed pixels take new low bits.
  double stealthshare() const override { return steps ? 0.025 : REPLACEMENT_STEALTH; }

  std::string describe() const override {
    char text[120];
    snprintf(text, sizeof text, "PCX, %d bits per pixel, %d plane%s%s", pcx.bitsperpixel, pcx.nplanes,
             pcx.nplanes == 1 ? "" : "s", closecolours ? ", 256-colour palette (close colours only)" : "");
    return text;
  }

  // Pictures of 8-bit samples decoded, the planes of each row side by side
  // in each pixel.
  bool samples(SampleView* v) override {
    const int width = pcx.xmax - pcx.xmin + 1;
    const int height = pcx.ymax - pcx.ymin + 1;
    const int planes = pcx.nplanes;
    const int line = pcx.bytesperline;
    if (!steps || width <= 0 || height <= 0 || line < width) return false;
    const size_t scan = static_cast<size_t>(line) * static_cast<size_t>(planes);
    const size_t want = scan * static_cast<size_t>(height);
    std::vector<uint8_t> planar;
    planar.reserve(want);
    size_t endbyte = 0;
    walkbuffer(
        bytes.data(), bytes.size(), PCX_HEADER_SIZE, dataend, &endbyte,
        [&](size_t, unsigned char b) {
          planar.push_back(b);
          return planar.size() < want;
        },
        [&](size_t, unsigned char count, unsigned char value) {
          planar.insert(planar.end(), std::min<size_t>(count & 0x3F, want - planar.size()), value);
          return planar.size() < want;
        });
    planar.resize(want, 0);
    decoded.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    for (size_t y = 0; y < static_cast<size_t>(height); ++y) {
      for (size_t x = 0; x < static_cast<size_t>(width); ++x) {
        for (size_t k = 0; k < 3; ++k) decoded[(y * static_cast<size_t>(width) + x) * 3 + k] = planar[y * scan + k * static_cast<size_t>(line) + x];
      }
    }
    *v = SampleView{decoded.data(), static_cast<uint32_t>(width), static_cast<uint32_t>(height), int64_t{width} * 3, 3, 3};
    return true;
  }

  bool structure(StructureTell* t) override {
    *t = StructureTell{};
    int last = -1;  // a run breaks adjacency
    size_t endbyte = 0;
    walkbuffer(
        bytes.data(), bytes.size(), PCX_HEADER_SIZE, dataend, &endbyte,
        [&](size_t, unsigned char b) {
          ++t->literals;
          t->equal += b == last;
          last = b;
          return true;
        },
        [&](size_t, unsigned char, unsigned char) {
          last = -1;
          return true;
        });
    return true;
  }

  void groups(int n, bool usable[256]) const {
    if (!closecolours) {
      allgroups(usable);
      return;
    }
    const auto* pal = reinterpret_cast<const uint8_t(*)[3]>(bytes.data() + bytes.size() - PCX_PALETTE_SIZE);
    usablegroups(pal, nullptr, 256, n, usable);
  }

  // Walks the literals with the meter drawn every megabyte.
  template <typename F, typename Whole = NoBlocks>
  VisitEnd literals(F&& f, Whole&& blocks = {}) {
    size_t nextdraw = meter != nullptr ? 0 : SIZE_MAX;
    const bool whole = walkliterals(
        bytes.data(), bytes.size(), PCX_HEADER_SIZE, dataend, f,
        [&](size_t offset) {
          if (offset < nextdraw) return;
          nextdraw = offset + (1u << 20);
          progressbar(*meter, static_cast<int64_t>(offset), static_cast<int64_t>(dataend));
        },
        blocks);
    return whole ? VisitEnd::done : VisitEnd::truncated;
  }

  VisitEnd measure(PictureMeasure* m, const IdentitySink* identity) override;

  // Up to N queries in one walk. Every literal is tested for every query,
  // without a branch on whether it carries (that is data): a wanted
  // carrier is the rare case.
  template <int N>
  VisitEnd locateheads(CarrierQuery* q) {
    bool usable[N][256];
    bool classic[N];
    int bits[N];
    uint64_t met[N] = {};
    uint64_t next[N];
    size_t k[N] = {};
    for (int t = 0; t < N; ++t) {
      classic[t] = q[t].set == CarrierSet::classic;
      bits[t] = rulebits(q[t].bits);
      groups(bits[t], usable[t]);
      next[t] = q[t].count > 0 ? q[t].wanted[0] : UINT64_MAX;
    }
    const size_t keep = keepat;
    return literals([&](size_t at, unsigned b, unsigned left, unsigned right) __attribute__((always_inline)) {
      const bool kept = at != keep;
      for (int t = 0; t < N; ++t) {
        const bool carrier = classic[t] | (sealedcarrier(b, left, right, bits[t], usable[t]) & kept);
        if (carrier & (met[t] == next[t])) [[unlikely]] {
          q[t].where[k[t]++] = at;
          next[t] = k[t] < q[t].count ? q[t].wanted[k[t]] : UINT64_MAX;
        }
        met[t] += carrier;
      }
    });
  }

  VisitEnd locate(CarrierQuery* q, int nq) override {
    bool mapped = map.built;
    for (int t = 0; t < nq; ++t) mapped = mapped && q[t].set == CarrierSet::sealed;
    if (mapped) {
      for (int t = 0; t < nq; ++t) {
        CarrierQuery& w = q[t];
        mapselect(map, w.wanted, w.count, [&](size_t k, uint64_t slot) { w.where[k] = slot; });
      }
      return VisitEnd::done;
    }
    VisitEnd end = VisitEnd::done;
    for (; nq >= 4 && end == VisitEnd::done; q += 4, nq -= 4) end = locateheads<4>(q);
    if (end != VisitEnd::done) return end;
    switch (nq) {
      case 3: return locateheads<3>(q);
      case 2: return locateheads<2>(q);
      case 1: return locateheads<1>(q);
      default: return end;
    }
  }

  VisitEnd visit(int bits, CarrierSet set, const CarrierBatches& batches) override {
    if (map.built && set == CarrierSet::sealed) {
      uint64_t where[CARRIER_BATCH];
      size_t n = 0;
      uint64_t first = 0;
      mapvisit(map, [&](uint64_t slot) {
        where[n++] = slot;
        if (n < CARRIER_BATCH) [[likely]] return;
        batches.take(batches.ctx, first, where, n);
        first += n;
        n = 0;
      });
      if (n > 0) batches.take(batches.ctx, first, where, n);
      return VisitEnd::done;
    }
    bool usable[256];
    const int rule = rulebits(bits);
    groups(rule, usable);
    const bool classic = set == CarrierSet::classic;
    const size_t keep = keepat;
    uint64_t where[CARRIER_BATCH];
    size_t n = 0;
    uint64_t first = 0;
    const VisitEnd end = literals([&](size_t at, unsigned b, unsigned left, unsigned right) {
      // Stored whether it carries or not; only a carrier moves the count.
      where[n] = at;
      n += classic | (sealedcarrier(b, left, right, rule, usable) & (at != keep));
      if (n < CARRIER_BATCH) [[likely]] return;
      batches.take(batches.ctx, first, where, n);
      first += n;
      n = 0;
    });
    if (n > 0) batches.take(batches.ctx, first, where, n);
    return end;
  }

  unsigned lowbits(uint64_t where, int bits) const override { return bytes[where] & ((1u << bits) - 1); }

  bool change(uint64_t where, int bits, CarrierSet set, unsigned value, unsigned coin) override {
    uint8_t& b = bytes[where];
    const unsigned mask = (1u << bits) - 1;
    const uint8_t v = steps && set == CarrierSet::sealed ? stepto(b, bits, value & mask, coin)
                                                         : static_cast<uint8_t>((b & ~mask) | (value & mask));
    const bool changed = v != b;
    b = v;
    return changed;
  }

  bool encode(const char**) override { return true; }
  const std::vector<uint8_t>& file() const override { return bytes; }
};

#if defined(__SSE2__)
// Bit i set where bits 7..4 of a[i] and b[i] are equal, for 16 bytes.
inline uint64_t samehigh(const uint8_t* a, const uint8_t* b) {
  const __m128i high = _mm_set1_epi8(static_cast<char>(0xF0));
  const __m128i x = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)), high);
  const __m128i y = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), high);
  return static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
}

// The sixteen bytes at in with the low four bits of those whose bit is set
// in mask cleared, to out.
inline void clearlow(const uint8_t* in, unsigned mask, uint8_t* out) {
  __m128i m = _mm_cvtsi32_si128(static_cast<int>(mask));
  m = _mm_unpacklo_epi8(m, m);
  m = _mm_unpacklo_epi16(m, m);
  m = _mm_unpacklo_epi32(m, m);  // bytes 0..7: the mask's low byte; 8..15: its high one
  const __m128i bit = _mm_set_epi8(-128, 64, 32, 16, 8, 4, 2, 1, -128, 64, 32, 16, 8, 4, 2, 1);
  const __m128i set = _mm_cmpeq_epi8(_mm_and_si128(m, bit), bit);
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_andnot_si128(_mm_and_si128(set, _mm_set1_epi8(0x0F)), v));
}
#endif

// The identity: the file with the literals' low four bits cleared, to the
// sink through a scratch block, from the literals' bitmap.
void addpcxidentity(const IdentitySink* identity, const uint8_t* d, size_t size, const std::vector<uint64_t>& lits) {
  static thread_local uint8_t block[1 << 16];
  for (size_t start = 0; start < size; start += sizeof block) {
    const size_t fill = std::min(size - start, sizeof block);
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= fill; i += 16) {
      const size_t at = start + i;  // a multiple of 16
      clearlow(d + at, static_cast<unsigned>(lits[at >> 6] >> (at & 63)) & 0xFFFF, block + i);
    }
#endif
    for (; i < fill; ++i) {
      const size_t at = start + i;
      block[i] = static_cast<uint8_t>((lits[at >> 6] >> (at & 63)) & 1 ? d[at] & 0xF0 : d[at]);
    }
    addidentity(identity, block, fill);
  }
}

VisitEnd PcxCover::measure(PictureMeasure* m, const IdentitySink* identity) {
  *m = PictureMeasure{};
  bool usable[MAX_CARRIER_BITS + 1][256];
  for (int n = 1; n <= MAX_CARRIER_BITS; ++n) groups(rulebits(n), usable[n]);
  const size_t size = bytes.size();
  // Where the literals are, for the identity.
  std::vector<uint64_t> lits(identity != nullptr ? (size + 63) / 64 : 0);
  uint64_t* const litbits = lits.empty() ? nullptr : lits.data();
  // Literals by byte and by how many of bits 7..1 decide the neighbour
  // rule (the bit width of the nearest neighbour's exclusive-or, at most
  // 5): one count per literal, the carriers of every bit count follow.
  static thread_local uint64_t widthcounts[6][256];
  uint64_t (*const widths)[256] = widthcounts;  // looked up once, not per literal
  memset(widths, 0, sizeof widthcounts);
  const size_t keep = keepat;
  if (steps) mapstart(&map, size);
  CarrierMap* const marks = steps ? &map : nullptr;
  uint64_t literalcount = 0;
  const auto one = [&](size_t at, unsigned b, unsigned left, unsigned right) __attribute__((always_inline)) {
    if (marks != nullptr) {
      // Pictures of samples: one rule for every bit count, bits 7..4
      // differing from both neighbours'; no count by byte is needed.
      ++literalcount;
      if (((std::min(left ^ b, right ^ b) >> 4) != 0) & (at != keep)) mapset(marks, at);
    } else {
      // Width 0 makes no carrier: the byte that must keep its value.
      ++widths[at == keep ? 0 : std::min(std::bit_width(std::min(left ^ b, right ^ b)), 5u)][b];
    }
    if (litbits != nullptr) litbits[at >> 6] |= uint64_t{1} << (at & 63);
  };
  // Pictures of samples, a block at a time: the same rule over 64 bytes,
  // where the bytes around the block can be read.
  const auto block = [&](size_t offset, const uint8_t* s, size_t, uint64_t literals, unsigned left) {
#if defined(__SSE2__)
    if (marks == nullptr || offset + 66 > size) return false;
    uint64_t eqleft = 0, eqnext = 0, eqafter = 0;
    for (int j = 0; j < 64; j += 16) {
      eqleft |= samehigh(s + j, s + j - 1) << j;
      eqnext |= samehigh(s + j, s + j + 1) << j;
      eqafter |= samehigh(s + j, s + j + 2) << j;
    }
    // The first literal's left is the last step's byte, or none.
    eqleft = (eqleft & ~uint64_t{1}) | (left != NO_NEIGHBOUR && ((left ^ s[0]) >> 4) == 0);
    const uint64_t nextliteral = literals >> 1;  // bit i: byte i + 1 is a literal
    const uint64_t eqright = (eqnext & nextliteral) | (eqafter & ~nextliteral);
    const uint64_t taken = literals & ~(uint64_t{1} << 63);  // the last waits for its right
    uint64_t carriers = taken & ~eqleft & ~eqright;
    if (keep - offset < 64) carriers &= ~(uint64_t{1} << (keep - offset));
    literalcount += static_cast<uint64_t>(std::popcount(taken));
    const unsigned shift = offset & 63;
    map.words[offset >> 6] |= carriers << shift;
    if (shift != 0) map.words[(offset >> 6) + 1] |= carriers >> (64 - shift);
    if (litbits != nullptr) {
      litbits[offset >> 6] |= literals << shift;
      if (shift != 0) litbits[(offset >> 6) + 1] |= literals >> (64 - shift);
    }
    return true;
#else
    return false;
#endif
  };
  const VisitEnd how = literals(one, block);
  if (identity != nullptr) addpcxidentity(identity, bytes.data(), size, lits);
  for (int w = 0; w <= 5; ++w) {
    for (int b = 0; b < 256; ++b) {
      m->candidates += widths[w][b];
      // Bits 7..n differ from both neighbours when the width exceeds n.
      for (int n = 1; n <= MAX_CARRIER_BITS; ++n) {
        if (w > rulebits(n)) m->sealed[n] += usable[n][b >> n] ? widths[w][b] : 0;
      }
    }
  }
  if (marks != nullptr) {
    // A picture cut short has no carriers to find.
    if (how == VisitEnd::done) mapfinish(marks);
    m->candidates = literalcount;
    for (int n = 1; n <= MAX_CARRIER_BITS; ++n) m->sealed[n] = map.count;
  }
  return how;
}

bool sniffpcx(const uint8_t* head, size_t len) { return len >= 1 && head[0] == PCX_MANUFACTURER; }

OpenEnd openpcx(std::vector<uint8_t>&& file, std::unique_ptr<Picture>* out, const char** why) {
  auto c = std::make_unique<PcxCover>();
  c->bytes = std::move(file);
  const std::vector<uint8_t>& f = c->bytes;
  const size_t size = f.size();
  if (size < PCX_HEADER_SIZE) {
    *why = "the file ended before its picture data";
    return OpenEnd::damaged;
  }
  decodepcxheader(f.data(), c->pcx);
  c->dataend = size;
  bool palette = false;
  if (haspalette256(c->pcx) && size >= PCX_PALETTE_SIZE + 1 && f[size - PCX_PALETTE_SIZE - 1] == PCX_PALETTE_MARKER) {
    palette = true;
    c->dataend = size - PCX_PALETTE_SIZE;
  }
  c->closecolours = palette && c->pcx.bitsperpixel == 8 && c->pcx.nplanes == 1;
  c->steps = c->pcx.bitsperpixel == 8 && c->pcx.nplanes >= 3;
  c->keepat = haspalette256(c->pcx) && !palette && size >= PCX_PALETTE_SIZE + 1 ? size - PCX_PALETTE_SIZE - 1 : SIZE_MAX;
  *out = std::move(c);
  return OpenEnd::ok;
}

}  // namespace

const PictureFormat PCX_FORMAT = {"PCX", sniffpcx, openpcx};
