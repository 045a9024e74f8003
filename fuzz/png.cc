// The PNG reader and writer over arbitrary bytes. The fast decoding agrees
// with libpng's alone, in verdict and samples; whatever decodes is
// re-encoded, and the stego file decodes to the same samples (by the fast
// path when the cover did), with every other chunk kept, the cover's row
// filters and its zlib header when that is true of the stream. Each input is also tried with every chunk's checksum made
// right, so that mutations reach past the checksums.
#include <libdeflate.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "png/png.h"

namespace {

constexpr uint64_t kMaxSamples = uint64_t{1} << 31;

uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

bool samepicture(const PngPicture& a, const PngPicture& b) {
  return a.raster == b.raster && a.width == b.width && a.height == b.height && a.depth == b.depth &&
         a.colourtype == b.colourtype && a.interlace == b.interlace && a.channels == b.channels &&
         a.rowbytes == b.rowbytes && a.npalette == b.npalette && memcmp(a.palette, b.palette, sizeof a.palette) == 0 &&
         memcmp(a.palettealpha, b.palettealpha, sizeof a.palettealpha) == 0 && a.haskey == b.haskey &&
         memcmp(a.key, b.key, sizeof a.key) == 0;
}

void check(const uint8_t* data, size_t size) {
  PngPicture p;
  const char* why = nullptr;
  const PngRead read = readpng(data, size, kMaxSamples, &p, &why);
  if (read != PngRead::ok && why == nullptr) abort();
  PngPicture ref;
  const char* refwhy = nullptr;
  if (readpnglibpng(data, size, kMaxSamples, &ref, &refwhy) != read) abort();
  if (read != PngRead::ok) return;
  if (!samepicture(p, ref)) abort();

  std::vector<uint8_t> rest(data, data + p.idatbegin);
  rest.insert(rest.end(), data + p.idatend, data + size);
  std::vector<uint8_t> out;
  if (!writepng(p, rest.data(), rest.size(), &out, &why)) return;
  PngPicture q;
  if (readpng(out.data(), out.size(), kMaxSamples, &q, &why) != PngRead::ok) abort();
  if (!samepicture(p, q)) abort();
  // A cover that took the fast path gives a stego picture that takes it,
  // with the cover's filters.
  if (!p.filters.empty() && q.filters != p.filters) abort();
  if (p.zlibheader[0] == 0x78 && memcmp(q.zlibheader, p.zlibheader, 2) != 0) abort();
  if (q.idatbegin != p.idatbegin || memcmp(out.data(), rest.data(), p.idatbegin) != 0) abort();
  if (out.size() - q.idatend != rest.size() - p.idatbegin) abort();
  if (memcmp(out.data() + q.idatend, rest.data() + p.idatbegin, rest.size() - p.idatbegin) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint8_t sig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (size < 8 || memcmp(data, sig, 8) != 0) return 0;
  check(data, size);
  std::vector<uint8_t> fixed(data, data + size);
  bool changed = false;
  for (size_t pos = 8; size - pos >= 12;) {
    const uint32_t len = be32(&fixed[pos]);
    if (len > size - pos - 12) break;
    const uint32_t crc = libdeflate_crc32(0, &fixed[pos + 4], size_t{len} + 4);
    uint8_t* at = &fixed[pos + 8 + len];
    changed |= be32(at) != crc;
    for (int k = 0; k < 4; ++k) at[k] = static_cast<uint8_t>(crc >> (24 - 8 * k));
    pos += 12 + size_t{len};
  }
  if (changed) check(fixed.data(), fixed.size());
  return 0;
}
