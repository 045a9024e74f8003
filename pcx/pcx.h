// The PCX format: the 128-byte header, the run-length encoding of the
// picture data (a byte with its top two bits set counts a run of the byte
// after it; any other byte is a literal) and the optional 256-colour palette
// at the file's end, after a marker byte.
#pragma once

#include <cstdint>

inline constexpr int PCX_HEADER_SIZE = 128;
inline constexpr int PCX_PALETTE_SIZE = 768;
inline constexpr int PCX_PALETTE_MARKER = 0x0C;
// The first header byte of every PCX picture.
inline constexpr int PCX_MANUFACTURER = 0x0A;

// The header fields, widened from their stored form with their sign.
struct PcxHeader {
  int8_t manufacturer = 0;
  int8_t version = 0;
  int8_t encoding = 0;
  int8_t bitsperpixel = 0;
  int16_t xmin = 0, ymin = 0, xmax = 0, ymax = 0;
  int16_t hdpi = 0, vdpi = 0;
  int8_t nplanes = 0;
  int16_t bytesperline = 0;
  uint16_t paletteinfo = 0;
  int16_t hscreensize = 0, vscreensize = 0;
};

// Decodes the 128 header bytes h.
void decodepcxheader(const unsigned char* h, PcxHeader& p);

// 2^p in 32 bits. No published header has p above 32 or below 0; such
// products count as no colours at all, as p = 32 does.
int32_t colorcount(int p);

// True when the header announces a 256-colour palette at the file's end
// (one plane of 8 bits, version 5); the marker byte decides whether it is
// there.
bool haspalette256(const PcxHeader& p);

inline bool isrlecount(int byte) { return (byte & 0xC0) == 0xC0; }
