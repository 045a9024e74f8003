/*
 * Checks each group of 2^n consecutive palette entries against the close-colours rule, channel by
 * channel.
 */
#include "picture/palette.h"

#include <algorithm>

void usablegroups(const uint8_t (*rgb)[3], const uint8_t* alpha, int npalette, int n, bool usable[256]) {
  const int size = 1 << n;
  for (int g = 0; g < 256 >> n; ++g) {
    // A group must lie wholly inside the palette: with n = 2 and npalette = 10, group 2 spans
    // indices 8..11 and is unusable.
    bool ok = (g + 1) * size <= npalette;
    for (int ch = 0; ch < 4 && ok; ++ch) {
      if (ch == 3 && alpha == nullptr) break;
      int lo = 255;
      int hi = 0;
      for (int k = 0; k < size; ++k) {
        const int i = g * size + k;
        const int v = ch < 3 ? rgb[i][ch] : alpha[i];
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
      if (hi - lo > CLOSE_LEVELS || (ch == 3 && lo == 0)) ok = false;
    }
    usable[g] = ok;
  }
  // Only 256 >> n groups exist; the rest are cleared so the whole array is defined.
  for (int g = 256 >> n; g < 256; ++g) usable[g] = false;
}

void allgroups(bool usable[256]) {
  for (int g = 0; g < 256; ++g) usable[g] = true;
}
