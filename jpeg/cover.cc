/*
 * Presents a decoded JPEG as a Picture whose carriers are the coefficients jpegcarriermask picks,
 * each addressed by a 64-bit place. openjpeg reads the file into the record and counts its blocks.
 * measure, locate and visit walk the blocks component by component and number the carriers in that
 * walk's order, so all three agree on a carrier's stream index. change edits coefficients in the
 * record, and encode codes the record anew around the cover's kept segments. file gives the cover
 * until an encode succeeds, then the new bytes.
 */
#include "jpeg/cover.h"

#include <bit>
#include <cstdio>
#include <cstring>

#include "jpeg/jpeg.h"

namespace {

// A carrier's place: its component, and its offset in that component's
// coefficients.
constexpr int kPlaceShift = 48;
// The component sits in bits 48 and up, the offset in the low 48 bits; offset() masks them back
// out. For example, component 2, offset 130 gives 2 << 48 | 130.
uint64_t place(int ci, size_t at) { return static_cast<uint64_t>(ci) << kPlaceShift | at; }

void drawprogress(void* ctx, uint64_t done, uint64_t total) {
  progressbar(*static_cast<Meter*>(ctx), static_cast<int64_t>(done), static_cast<int64_t>(total));
}

// The ratio of luma to chroma sampling factors names the scheme. For example, luma 2x2 over chroma
// 1x1 gives h = 2, v = 2, "4:2:0". It returns nullptr unless there are three components and both
// chroma share factors that divide luma's into a listed ratio.
const char* subsampling(const JpegPicture& p) {
  if (p.ncomp != 3 || p.comp[1].hsamp != p.comp[2].hsamp || p.comp[1].vsamp != p.comp[2].vsamp ||
      p.comp[0].hsamp % p.comp[1].hsamp != 0 || p.comp[0].vsamp % p.comp[1].vsamp != 0) {
    return nullptr;
  }
  const int h = p.comp[0].hsamp / p.comp[1].hsamp;
  const int v = p.comp[0].vsamp / p.comp[1].vsamp;
  if (h == 1 && v == 1) return "4:4:4";
  if (h == 2 && v == 1) return "4:2:2";
  if (h == 2 && v == 2) return "4:2:0";
  if (h == 1 && v == 2) return "4:4:0";
  if (h == 4 && v == 1) return "4:1:1";
  return nullptr;
}

struct JpegCover final : Picture {
  std::vector<uint8_t> cover;  // the file as read: its segments are kept
  std::vector<uint8_t> stego;  // as encoded
  bool encoded = false;
  JpegPicture jpeg;
  uint64_t blocks = 0;  // of every component

  int maxbits() const override { return JPEG_MAX_BITS; }
  int bitsperpixel() const override { return jpeg.precision; }
  bool reencodes() const override { return true; }
  const char* carriers() const override { return "coefficients"; }
  // Measured unseen on the photo set's held-out JPEGs (bench/jpeg_stealth.sh): 0.01 bits per
  // carrier in colour, 0.02 in grey; half the carriers of a message bit change.
  double stealthshare() const override { return jpeg.colour == JpegColour::grey ? 0.01 : 0.005; }

  std::string describe() const override {
    std::string colour = jpeg.colour == JpegColour::grey ? "grey" : jpeg.colour == JpegColour::rgb ? "RGB" : "YCbCr";
    if (jpeg.ncomp == 3) {
      if (const char* s = subsampling(jpeg)) {
        colour += std::string(" ") + s;
      } else {
        char f[40];
        snprintf(f, sizeof f, " %dx%d,%dx%d,%dx%d", jpeg.comp[0].hsamp, jpeg.comp[0].vsamp, jpeg.comp[1].hsamp,
                 jpeg.comp[1].vsamp, jpeg.comp[2].hsamp, jpeg.comp[2].vsamp);
        colour += f;
      }
    }
    const JpegQuality q = jpegquality(jpeg);
    char text[200];
    snprintf(text, sizeof text, "JPEG, %ux%u, %s, %s%s, quality %s%d", jpeg.width, jpeg.height, colour.c_str(),
             jpeg.progressive ? "progressive" : "sequential", jpeg.optimized ? ", optimised Huffman tables" : "",
             q.exact ? "" : "about ", q.quality);
    return text;
  }

  // Calls f(component, block offset, carrier mask) for every block, in
  // carrier order, drawing the meter now and then.
  template <typename F>
  void walkblocks(F&& f) {
    uint64_t done = 0;
    for (int ci = 0; ci < jpeg.ncomp; ++ci) {
      const int16_t* c = jpeg.comp[ci].coefs.data();
      const size_t n = jpeg.comp[ci].coefs.size();
      for (size_t b = 0; b < n; b += 64) {
        // Tests the count before the increment, so the meter is drawn on the first block and then
        // once every 65536 blocks.
        if (meter != nullptr && (done++ & 0xFFFF) == 0) {
          progressbar(*meter, static_cast<int64_t>(done), static_cast<int64_t>(blocks));
        }
        f(ci, b, jpegcarriermask(c + b));
      }
    }
  }

  VisitEnd measure(PictureMeasure* m, const IdentitySink* identity) override {
    *m = PictureMeasure{};
    // Each block offers 63 AC coefficients.
    m->candidates = blocks * 63;
    m->sealed[1] = countjpegcarriers(jpeg);
    if (identity != nullptr) jpegidentity(jpeg, identity->add, identity->ctx);
    return VisitEnd::done;
  }

  VisitEnd locate(CarrierQuery* q, int nq) override {
    for (int t = 0; t < nq; ++t) {
      CarrierQuery& w = q[t];
      // Only one-bit queries on the sealed set are answered; the others keep their where
      // untouched.
      if (w.count == 0 || w.bits != 1 || w.set != CarrierSet::sealed) continue;
      uint64_t first = 0;  // of the block's carriers
      size_t k = 0;
      walkblocks([&](int ci, size_t b, uint64_t m) {
        const auto here = static_cast<uint64_t>(std::popcount(m));
        // first is the stream index of this block's lowest carrier, so wanted[k] lies here when it
        // is below first + here; k only moves forward as the walk passes on.
        while (k < w.count && w.wanted[k] < first + here) {
          uint64_t rest = m;
          // Clears the lowest set bit skip times. For example, first = 10, carriers at bits 3, 7
          // and 20, wanted 11: skip 1 leaves bits 7 and 20, so the place takes offset b + 7.
          for (uint64_t skip = w.wanted[k] - first; skip > 0; --skip) rest &= rest - 1;
          w.where[k++] = place(ci, b + static_cast<size_t>(std::countr_zero(rest)));
        }
        first += here;
      });
    }
    return VisitEnd::done;
  }

  VisitEnd visit(int bits, CarrierSet set, const CarrierBatches& batches) override {
    if (bits != 1 || set != CarrierSet::sealed) return VisitEnd::done;
    uint64_t where[CARRIER_BATCH];
    size_t n = 0;
    uint64_t first = 0;
    walkblocks([&](int ci, size_t b, uint64_t m) {
      // Each carrier is a set bit of the mask, taken from the lowest, and the batch's first index
      // counts carriers already handed over.
      for (; m != 0; m &= m - 1) {
        where[n++] = place(ci, b + static_cast<size_t>(std::countr_zero(m)));
        if (n < CARRIER_BATCH) [[likely]] continue;
        batches.take(batches.ctx, first, where, n);
        first += n;
        n = 0;
      }
    });
    // The last partial batch.
    if (n > 0) batches.take(batches.ctx, first, where, n);
    return VisitEnd::done;
  }

  static size_t offset(uint64_t where) { return static_cast<size_t>(where & ((uint64_t{1} << kPlaceShift) - 1)); }

  unsigned lowbits(uint64_t where, int bits) const override {
    const int16_t c = jpeg.comp[where >> kPlaceShift].coefs[offset(where)];
    // Uses the magnitude's bits, so the sign plays no part: -5 and 5 both give 1 for one bit.
    return static_cast<unsigned>(c < 0 ? -c : c) & ((1u << bits) - 1);
  }

  // A carrier steps by one in magnitude (see jpegstep): only one bit.
  bool change(uint64_t where, int, CarrierSet, unsigned value, unsigned coin) override {
    int16_t& c = jpeg.comp[where >> kPlaceShift].coefs[offset(where)];
    const int16_t was = c;
    // Only the low bits of value and coin reach jpegstep; the result tells whether the coefficient
    // moved.
    c = jpegstep(c, static_cast<int>(value & 1), (coin & 1) != 0);
    return c != was;
  }

  bool encode(const char** why) override {
    std::vector<uint8_t> out;
    if (!writejpeg(jpeg, cover.data(), cover.size(), &out, why, meter != nullptr ? drawprogress : nullptr, meter)) {
      return false;
    }
    // On failure stego and encoded stay as they were.
    stego.swap(out);
    encoded = true;
    return true;
  }

  const std::vector<uint8_t>& file() const override { return encoded ? stego : cover; }
};

bool sniffjpeg(const uint8_t* head, size_t len) {
  return len >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
}

OpenEnd openjpeg(std::vector<uint8_t>&& file, std::unique_ptr<Picture>* out, const char** why) {
  auto c = std::make_unique<JpegCover>();
  c->cover = std::move(file);
  // MAX_SAMPLES coefficients: at two bytes each, twice a raster's limit.
  const JpegRead r = readjpeg(c->cover.data(), c->cover.size(), MAX_SAMPLES, &c->jpeg, why);
  // Any other failed read, such as a corrupt or too large file, counts as damage.
  if (r == JpegRead::unsupported) return OpenEnd::refused;
  if (r != JpegRead::ok) return OpenEnd::damaged;
  for (int ci = 0; ci < c->jpeg.ncomp; ++ci) c->blocks += c->jpeg.comp[ci].coefs.size() / 64;
  *out = std::move(c);
  return OpenEnd::ok;
}

}  // namespace

const PictureFormat JPEG_FORMAT = {"JPEG", sniffjpeg, openjpeg};
