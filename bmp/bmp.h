// BMP pictures as covers, read by hand: the format is a header, an optional
// palette and rows of pixels. Uncompressed 8-bit palette, 24-bit and 32-bit
// pictures (bit fields of 8-bit channels), with a header of 12, 40, 52, 56,
// 108 or 124 bytes, bottom-up or top-down.
#pragma once

#include <cstddef>
#include <cstdint>

struct BmpPicture {
  uint32_t width = 0;
  uint32_t height = 0;
  bool topdown = false;
  int headersize = 0;
  int bitsperpixel = 0;
  size_t pixels = 0;  // file offset of the first stored row
  // Where the header, its colour masks and the palette end: the rows start
  // at or after it, so hiding never changes them.
  size_t tablesend = 0;
  size_t stride = 0;  // bytes per stored row, padding included
  int pixelbytes = 0;
  // Offsets of the colour samples within a pixel (one for an index).
  int ncolour = 0;
  int colour[3] = {};
  int alpha = -1;  // offset of the alpha byte; -1: none
  // 8-bit pictures: the palette as red, green, blue.
  int npalette = 0;
  uint8_t palette[256][3] = {};
};

enum class BmpRead { ok, corrupt, unsupported, toolarge };

// Reads the header of data[0..size) and checks that the rows are there. On
// an error *why says what is wrong (a short phrase). unsupported: a kind of
// BMP not taken, or rows that start inside the header, masks or palette.
BmpRead readbmp(const uint8_t* data, size_t size, uint64_t maxsamples, BmpPicture* b, const char** why);

// File offset of row y counted from the top.
inline size_t bmprow(const BmpPicture& b, uint32_t y) {
  return b.pixels + (b.topdown ? y : b.height - 1 - y) * b.stride;
}
