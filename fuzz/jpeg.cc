// The JPEG reader and writer over arbitrary bytes: whatever is accepted is
// written back unchanged and read again (same coefficients, same kept
// bytes), then written with every carrier changed and read again (the
// changes come back, the carriers and the identity stay). Then the same
// through the picture interface: its places, one by one and in batches,
// and a changed picture's bits from the stego bytes alone.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "jpeg/cover.h"
#include "jpeg/jpeg.h"

namespace {

// Small enough that a tiny file claiming a huge frame costs little.
constexpr uint64_t kMaxCoefs = uint64_t{1} << 22;

void collect(void* ctx, const uint8_t* data, size_t len) {
  auto* v = static_cast<std::vector<uint8_t>*>(ctx);
  v->insert(v->end(), data, data + len);
}

std::vector<uint8_t> identity(const JpegPicture& p) {
  std::vector<uint8_t> v;
  jpegidentity(p, collect, &v);
  return v;
}

std::vector<uint8_t> keptbytes(const JpegPicture& p, const uint8_t* d) {
  std::vector<uint8_t> v;
  for (const JpegSpan& s : p.kept) v.insert(v.end(), d + s.begin, d + s.end);
  return v;
}

bool samecoefs(const JpegPicture& a, const JpegPicture& b) {
  if (a.ncomp != b.ncomp) return false;
  for (int ci = 0; ci < a.ncomp; ++ci) {
    if (a.comp[ci].coefs != b.comp[ci].coefs) return false;
  }
  return true;
}

// Writes p, reads the result back into *q; aborts when either fails.
std::vector<uint8_t> writeread(const JpegPicture& p, const uint8_t* data, size_t size, JpegPicture* q) {
  std::vector<uint8_t> out;
  const char* why = nullptr;
  if (!writejpeg(p, data, size, &out, &why)) abort();
  if (readjpeg(out.data(), out.size(), kMaxCoefs, q, &why) != JpegRead::ok) abort();
  return out;
}

void takeplaces(void* ctx, uint64_t first, const uint64_t* where, size_t n) {
  auto* v = static_cast<std::vector<uint64_t>*>(ctx);
  if (first != v->size()) abort();
  v->insert(v->end(), where, where + n);
}

std::vector<uint64_t> places(Picture& p) {
  std::vector<uint64_t> v;
  if (p.visit(1, CarrierSet::sealed, {takeplaces, &v}) != VisitEnd::done) abort();
  return v;
}

void throughpicture(const uint8_t* data, size_t size, uint64_t carriers) {
  std::unique_ptr<Picture> p;
  const char* why = nullptr;
  if (JPEG_FORMAT.open(std::vector<uint8_t>(data, data + size), &p, &why) != OpenEnd::ok) abort();
  PictureMeasure m;
  p->measure(&m, nullptr);
  const std::vector<uint64_t> at = places(*p);
  if (m.sealed[1] != carriers || at.size() != carriers) abort();
  if (carriers == 0) return;
  const uint64_t wanted[3] = {0, carriers / 2, carriers - 1};
  uint64_t where[3] = {};
  CarrierQuery q{1, CarrierSet::sealed, wanted, 3, where};
  p->locate(&q, 1);
  for (int k = 0; k < 3; ++k) {
    if (where[k] != at[wanted[k]]) abort();
  }
  std::vector<unsigned> bits(carriers);
  for (uint64_t i = 0; i < carriers; ++i) {
    bits[i] = static_cast<unsigned>(i * 7 >> 2) & 1;
    p->change(at[i], 1, CarrierSet::sealed, bits[i], static_cast<unsigned>(i));
  }
  if (!p->encode(&why)) abort();
  std::unique_ptr<Picture> back;
  if (JPEG_FORMAT.open(std::vector<uint8_t>(p->file()), &back, &why) != OpenEnd::ok) abort();
  if (places(*back) != at) abort();
  for (uint64_t i = 0; i < carriers; ++i) {
    if (back->lowbits(at[i], 1) != bits[i]) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  JpegPicture p;
  const char* why = nullptr;
  if (readjpeg(data, size, kMaxCoefs, &p, &why) != JpegRead::ok) {
    if (why == nullptr) abort();
    return 0;
  }
  const std::vector<uint8_t> kept = keptbytes(p, data);
  const std::vector<uint8_t> id = identity(p);

  JpegPicture q;
  std::vector<uint8_t> out = writeread(p, data, size, &q);
  if (!samecoefs(p, q) || keptbytes(q, out.data()) != kept || q.progressive != p.progressive) abort();

  const uint64_t carriers = countjpegcarriers(p);
  uint64_t i = 0;
  visitjpegcarriers(p, [&i](int16_t& c) {
    c = jpegstep(c, jpegcarrierbit(c) ^ 1, (i * 0x9E3779B97F4A7C15u) >> 63);
    ++i;
  });
  if (i != carriers || countjpegcarriers(p) != carriers) abort();
  JpegPicture r;
  out = writeread(p, data, size, &r);
  if (!samecoefs(p, r) || keptbytes(r, out.data()) != kept || identity(r) != id) abort();
  throughpicture(data, size, carriers);
  return 0;
}
