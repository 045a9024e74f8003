// The BMP reader over arbitrary bytes: whatever it accepts has all its rows
// and its palette inside the file (the sanitizer sees every read), and its
// rows start after its header, masks and palette.
#include <cstdlib>

#include "bmp/bmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BmpPicture b;
  const char* why = nullptr;
  if (readbmp(data, size, uint64_t{1} << 31, &b, &why) != BmpRead::ok) {
    if (why == nullptr) abort();
    return 0;
  }
  if (b.stride < uint64_t{b.width} * static_cast<unsigned>(b.pixelbytes) || b.npalette > 256) abort();
  if (b.tablesend < 14 + static_cast<size_t>(b.headersize) || b.pixels < b.tablesend) abort();
  unsigned sum = 0;
  for (uint32_t y = 0; y < b.height; ++y) {
    const uint8_t* row = data + bmprow(b, y);
    for (size_t x = 0; x < b.stride; ++x) sum += row[x];
  }
  for (int k = 0; k < b.ncolour; ++k) {
    if (b.colour[k] < 0 || b.colour[k] >= b.pixelbytes) abort();
  }
  if (b.alpha >= b.pixelbytes) abort();
  return static_cast<int>(sum & 0);
}
