// The PNG reader and writer over arbitrary bytes: whatever decodes is
// re-encoded, and the stego file decodes to the same samples with every
// other chunk kept.
#include <cstdlib>
#include <cstring>

#include "png/png.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint8_t sig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (size < 8 || memcmp(data, sig, 8) != 0) return 0;
  PngPicture p;
  const char* why = nullptr;
  if (readpng(data, size, uint64_t{1} << 31, &p, &why) != PngRead::ok) {
    if (why == nullptr) abort();
    return 0;
  }
  std::vector<uint8_t> rest(data, data + p.idatbegin);
  rest.insert(rest.end(), data + p.idatend, data + size);
  p.idatend = p.idatbegin;
  std::vector<uint8_t> out;
  if (!writepng(p, rest.data(), rest.size(), &out, &why)) return 0;
  PngPicture q;
  if (readpng(out.data(), out.size(), uint64_t{1} << 31, &q, &why) != PngRead::ok) abort();
  if (q.raster != p.raster || q.width != p.width || q.height != p.height || q.colourtype != p.colourtype) abort();
  if (q.idatbegin != p.idatbegin || memcmp(out.data(), rest.data(), p.idatbegin) != 0) abort();
  if (out.size() - q.idatend != rest.size() - p.idatbegin) abort();
  if (memcmp(out.data() + q.idatend, rest.data() + p.idatbegin, rest.size() - p.idatbegin) != 0) abort();
  return 0;
}
