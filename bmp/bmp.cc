/*
 * Validates a BMP held in memory and fills a BmpPicture with what a caller needs to reach its
 * samples: the pixel offset, row stride, orientation, which byte of each pixel holds blue, green,
 * red and alpha, and for 8-bit files the palette. readbmp checks in order: header size and
 * version, then compression, then bit depth, dimensions and a sample-count limit, and finally
 * where the rows sit relative to the headers, masks and palette. It stops at the first failure,
 * returning corrupt, unsupported or toolarge and pointing why at a reason. Multi-byte fields are
 * read little-endian through le16 and le32.
 */
#include "bmp/bmp.h"

#include <algorithm>
#include <cstdio>

namespace {

uint32_t le16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8; }
// Combines two 16-bit reads, so the four bytes at p, lowest first.
uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

// The byte of a pixel a mask selects; -1 when it is not one whole byte.
int maskbyte(uint32_t mask) {
  // Accepts only the four single-byte masks: 0xFF gives 0 and 0x00FF0000 gives 2, the byte's index
  // within a little-endian pixel.
  for (int k = 0; k < 4; ++k) {
    if (mask == 0xFFu << (8 * k)) return k;
  }
  return -1;
}

}  // namespace

BmpRead readbmp(const uint8_t* d, size_t size, uint64_t maxsamples, BmpPicture* b, const char** why) {
  // Formatted reasons point here, so a why from this thread stays valid only until the next
  // formatted failure on the same thread.
  static thread_local char message[120];
  // 18 bytes cover the 14-byte file header plus the 4-byte header-size field read below.
  if (size < 18) {
    *why = "the file ends inside its header";
    return BmpRead::corrupt;
  }
  const uint32_t offbits = le32(d + 10);
  const uint32_t hsize = le32(d + 14);
  if (hsize != 12 && hsize != 40 && hsize != 52 && hsize != 56 && hsize != 108 && hsize != 124) {
    snprintf(message, sizeof message, "its header version (%u bytes) is not supported", hsize);
    *why = message;
    return BmpRead::unsupported;
  }
  // Cannot wrap, since size is at least 18 here.
  if (size - 14 < hsize) {
    *why = "the file ends inside its header";
    return BmpRead::corrupt;
  }
  b->headersize = static_cast<int>(hsize);
  int64_t width = 0;
  int64_t height = 0;
  uint32_t planes = 0;
  uint32_t bpp = 0;
  uint32_t compression = 0;
  uint32_t used = 0;
  size_t palat = 14 + hsize;
  // Palette entries are 4 bytes (blue, green, red, unused), but 3 after the 12-byte header.
  size_t entry = 4;
  // These defaults match the stored blue, green, red byte order, so files without masks need no
  // remapping.
  uint32_t masks[4] = {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0};  // red, green, blue, alpha
  bool hasmasks = false;
  // The 12-byte header has unsigned 16-bit sizes and no compression field, so such pictures are
  // never top-down.
  if (hsize == 12) {
    width = le16(d + 18);
    height = le16(d + 20);
    planes = le16(d + 22);
    bpp = le16(d + 24);
    entry = 3;
  } else {
    width = static_cast<int32_t>(le32(d + 18));
    height = static_cast<int32_t>(le32(d + 22));
    planes = le16(d + 26);
    bpp = le16(d + 28);
    compression = le32(d + 30);
    used = le32(d + 46);
    // Masks sit in the larger headers, or follow the 40-byte one.
    size_t nmasks = hsize >= 56 ? 4 : hsize >= 52 ? 3 : 0;
    // Masks after a 40-byte header push the palette back; for compression 3, palat becomes 14 + 40
    // + 12 = 66.
    if (hsize == 40 && (compression == 3 || compression == 6)) {
      nmasks = compression == 6 ? 4 : 3;
      palat += 4 * nmasks;
    }
    // Masks are read from offset 54 = 14 + 40; for the larger headers the earlier header-length
    // check already covers them.
    if (size < 54 + 4 * nmasks) {
      *why = "the file ends inside its header";
      return BmpRead::corrupt;
    }
    if (compression == 3 || compression == 6) {
      hasmasks = true;
      for (size_t k = 0; k < nmasks; ++k) masks[k] = le32(d + 54 + 4 * k);
    }
  }
  // Indexed by compression; only indices 1, 2, 4 and 5 are ever used.
  static const char* const kCompressed[] = {"", "RLE8", "RLE4", "", "JPEG", "PNG"};
  if (compression == 1 || compression == 2 || compression == 4 || compression == 5) {
    snprintf(message, sizeof message, "it is compressed (%s); save it as an uncompressed BMP",
             kCompressed[compression]);
    *why = message;
    return BmpRead::unsupported;
  }
  if (bpp != 8 && bpp != 24 && bpp != 32) {
    if (bpp == 1 || bpp == 2 || bpp == 4 || bpp == 16) {
      snprintf(message, sizeof message, "it has %u bits per pixel (24, 32 and 8 with a palette are supported)", bpp);
      *why = message;
      return BmpRead::unsupported;
    }
    *why = "its bits per pixel are not a BMP value";
    return BmpRead::corrupt;
  }
  // Masks are taken only at 32 bits, so a 24-bit file with compression 3 ends here.
  if (compression != 0 && !((compression == 3 || compression == 6) && bpp == 32)) {
    snprintf(message, sizeof message, "its compression method %u is not supported", compression);
    *why = message;
    return BmpRead::unsupported;
  }
  // INT32_MIN is refused because it cannot be negated in 32 bits; a negative height marks a
  // top-down picture.
  if (planes != 1 || width <= 0 || height == 0 || height == INT32_MIN) {
    *why = "its header has impossible dimensions";
    return BmpRead::corrupt;
  }
  b->topdown = height < 0;
  b->width = static_cast<uint32_t>(width);
  b->height = static_cast<uint32_t>(height < 0 ? -height : height);
  b->bitsperpixel = static_cast<int>(bpp);
  b->pixelbytes = static_cast<int>(bpp / 8);
  b->alpha = -1;
  if (bpp == 8) {
    b->ncolour = 1;
    b->colour[0] = 0;
  } else {
    b->ncolour = 3;
    b->colour[0] = 0;  // blue, green, red as stored
    b->colour[1] = 1;
    b->colour[2] = 2;
    if (hasmasks) {
      const int r = maskbyte(masks[0]);
      const int g = maskbyte(masks[1]);
      const int bl = maskbyte(masks[2]);
      const int a = masks[3] == 0 ? -1 : maskbyte(masks[3]);
      // With no alpha mask a is -1, which passes the inequality tests because r, g and bl are then
      // non-negative.
      const bool distinct = r >= 0 && g >= 0 && bl >= 0 && r != g && r != bl && g != bl && a != r && a != g && a != bl;
      if (!distinct || (masks[3] != 0 && a < 0)) {
        *why = "its bit-field masks are not 8-bit channels";
        return BmpRead::unsupported;
      }
      b->colour[0] = bl;
      b->colour[1] = g;
      b->colour[2] = r;
      b->alpha = a;
    }
  }
  // Counts one sample per channel carried, e.g. 100 by 50 at 24 bits gives 15000.
  const uint64_t samples = uint64_t{b->width} * b->height * static_cast<uint64_t>(b->ncolour);
  if (samples > maxsamples) {
    *why = "the picture is too large";
    return BmpRead::toolarge;
  }
  // Rows padded to 4 bytes: width 3 at 24 bits gives (72 + 31) / 32 * 4 = 12.
  b->stride = static_cast<size_t>((uint64_t{b->width} * bpp + 31) / 32 * 4);
  b->pixels = offbits;
  // The rows must start past everything else the reader takes from the
  // file: hiding changes rows, and a mask or palette byte that is also a
  // sample would change what the stego picture is read as.
  const size_t want = used == 0 || used > 256 ? 256 : used;
  // An unsized palette may be short: it fills what lies before the rows.
  const size_t tablesend = bpp == 8 ? palat + (used == 0 ? 1 : want) * entry : palat;
  // E.g. 8 bits after a 40-byte header with used 0: palat 54, tablesend 58, so the rows must start
  // at 58 or later.
  if (offbits < tablesend) {
    *why = offbits < 14 + hsize ? "its pixel rows start inside its header"
           : offbits < palat    ? "its pixel rows start inside its bit-field masks"
                                : "its pixel rows start inside its palette";
    return BmpRead::unsupported;
  }
  // offbits is checked first so that size - offbits cannot wrap.
  if (offbits > size || uint64_t{b->stride} * b->height > size - offbits) {
    *why = "its header claims more pixels than the file holds";
    return BmpRead::corrupt;
  }
  b->tablesend = tablesend;
  if (bpp == 8) {
    // Takes as many entries as fit before the rows, capped at want; with used 0 and rows at 54 +
    // 64, that is 16.
    b->npalette = static_cast<int>(std::min(want, (offbits - palat) / entry));
    b->tablesend = palat + entry * static_cast<size_t>(b->npalette);
    for (int i = 0; i < b->npalette; ++i) {
      const uint8_t* e = d + palat + entry * static_cast<size_t>(i);
      // Entries are stored blue, green, red; palette[i] holds them red first.
      b->palette[i][0] = e[2];
      b->palette[i][1] = e[1];
      b->palette[i][2] = e[0];
    }
  }
  return BmpRead::ok;
}
