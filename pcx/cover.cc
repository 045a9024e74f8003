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
  template <typename F>
  VisitEnd literals(F&& f) {
    size_t nextdraw = meter != nullptr ? 0 : SIZE_MAX;
    const bool whole = walkliterals(bytes.data(), bytes.size(), PCX_HEADER_SIZE, dataend, f, [&](size_t offset) {
      if (offset < nextdraw) return;
      nextdraw = offset + (1u << 20);
      progressbar(*meter, static_cast<int64_t>(offset), static_cast<int64_t>(dataend));
    });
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

VisitEnd PcxCover::measure(PictureMeasure* m, const IdentitySink* identity) {
  *m = PictureMeasure{};
  bool usable[MAX_CARRIER_BITS + 1][256];
  for (int n = 1; n <= MAX_CARRIER_BITS; ++n) groups(rulebits(n), usable[n]);
  const uint8_t* d = bytes.data();
  const size_t size = bytes.size();
  // The identity is the file with the literals' low four bits cleared: it
  // goes to the sink a block at a time through a scratch copy in which the
  // walk clears them as it passes.
  static thread_local uint8_t block[1 << 16];
  const bool wantid = identity != nullptr;
  size_t start = 0;  // file offset of block[0]
  size_t fill = std::min(size, sizeof block);
  memcpy(block, d, fill);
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
  const VisitEnd how = literals([&](size_t at, unsigned b, unsigned left, unsigned right) __attribute__((always_inline)) {
    if (marks != nullptr) {
      // Pictures of samples: one rule for every bit count, bits 7..4
      // differing from both neighbours'; no count by byte is needed.
      ++literalcount;
      if (((std::min(left ^ b, right ^ b) >> 4) != 0) & (at != keep)) mapset(marks, at);
    } else {
      // Width 0 makes no carrier: the byte that must keep its value.
      ++widths[at == keep ? 0 : std::min(std::bit_width(std::min(left ^ b, right ^ b)), 5u)][b];
    }
    if (!wantid) return;
    while (at >= start + fill) {
      addidentity(identity, block, fill);
      start += fill;
      fill = std::min(size - start, sizeof block);
      memcpy(block, d + start, fill);
    }
    block[at - start] = static_cast<uint8_t>(b & 0xF0);
  });
  while (wantid && fill > 0) {
    addidentity(identity, block, fill);
    start += fill;
    fill = std::min(size - start, sizeof block);
    memcpy(block, d + start, fill);
  }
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
