/*
 * Reads the 128-byte header's fields from fixed offsets, little-endian, each cast to the field's
 * signed or unsigned width, and derives from planes times bits per plane whether a 256-colour
 * palette is announced.
 */
#include "pcx/pcx.h"

namespace {

int8_t s8(const unsigned char* h, int at) { return static_cast<int8_t>(h[at]); }

// Low byte first: bytes 0x34, 0x12 give 0x1234.
uint16_t u16(const unsigned char* h, int at) { return static_cast<uint16_t>(h[at] | (h[at + 1] << 8)); }

int16_t s16(const unsigned char* h, int at) { return static_cast<int16_t>(u16(h, at)); }

}  // namespace

void decodepcxheader(const unsigned char* h, PcxHeader& p) {
  p.manufacturer = s8(h, 0);
  p.version = s8(h, 1);
  p.encoding = s8(h, 2);
  p.bitsperpixel = s8(h, 3);
  p.xmin = s16(h, 4);
  p.ymin = s16(h, 6);
  p.xmax = s16(h, 8);
  p.ymax = s16(h, 10);
  p.hdpi = s16(h, 12);
  p.vdpi = s16(h, 14);
  p.nplanes = s8(h, 65);
  p.bytesperline = s16(h, 66);
  p.paletteinfo = u16(h, 68);
  p.hscreensize = s16(h, 70);
  p.vscreensize = s16(h, 72);
}

int32_t colorcount(int p) {
  // A negative or too large exponent gives 0, so the shift never overflows.
  if (p < 0 || p >= 32) return 0;
  return static_cast<int32_t>(static_cast<uint32_t>(1) << p);
}

// One plane of 8 bits gives 2^8 = 256; two planes of 4 bits do too.
bool haspalette256(const PcxHeader& p) { return colorcount(p.nplanes * p.bitsperpixel) == 256 && p.version == 5; }
