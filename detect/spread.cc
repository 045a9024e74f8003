/*
 * Compares a cover and a stego image sample by sample. It counts the changed samples, and how many
 * of ten equal slices of the sample sequence (rows, then pixels, then channels) hold at least one
 * change.
 */
#include "detect/detect.h"

Spread changespread(const Samples& cover, const Samples& stego) {
  Spread r;
  // When the shapes differ, an empty Spread is returned.
  if (cover.width != stego.width || cover.height != stego.height || cover.channels != stego.channels) return r;
  r.samples = uint64_t{cover.width} * cover.height * static_cast<uint64_t>(cover.channels);
  bool tenth[10] = {};
  uint64_t i = 0;
  for (uint32_t y = 0; y < cover.height; ++y) {
    const uint8_t* a = samplerow(cover, y);
    const uint8_t* b = samplerow(stego, y);
    for (uint32_t x = 0; x < cover.width; ++x) {
      for (int k = 0; k < cover.channels; ++k, ++i) {
        if (a[static_cast<ptrdiff_t>(x) * cover.step + k] == b[static_cast<ptrdiff_t>(x) * stego.step + k]) continue;
        ++r.changed;
        // Index times ten over the total picks the slice: with 1000 samples, index 999 falls in
        // slice 9.
        tenth[i * 10 / r.samples] = true;
      }
    }
  }
  for (bool t : tenth) r.tenths += t;
  return r;
}
