// PNG pictures as covers: the raster decoded (every colour type and bit
// depth, interlaced or not), and the stego picture re-encoded from it. Only
// the image data is rewritten: every other chunk, and any bytes after the
// last chunk, are copied as they were and where they were.
//
// libpng reads the chunks before the image data and decodes interlaced
// pictures and any image data out of the ordinary. The image data of the
// others is inflated whole with libdeflate and its rows unfiltered here,
// which is several times faster and gives the same samples. Writing
// filters the rows here and compresses them with libdeflate in one call,
// keeping the cover's zlib header, row filters and chunk size, so the
// stego picture does not tell which program wrote it last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct PngPicture {
  uint32_t width = 0;
  uint32_t height = 0;
  int depth = 0;       // bits per sample (per index for palette pictures)
  int colourtype = 0;  // as stored in IHDR
  int interlace = 0;
  int channels = 0;    // samples per pixel, alpha included; 1 for an index
  size_t rowbytes = 0;  // raster bytes per row: samples below 8 bits take a byte each
  // Rows top to bottom after de-interlacing; 16-bit samples big-endian.
  std::vector<uint8_t> raster;

  // Palette pictures: the colours and their tRNS alpha (255 past ntrans).
  int npalette = 0;
  uint8_t palette[256][3] = {};
  uint8_t palettealpha[256] = {};
  // Grey and colour pictures: the one transparent colour of tRNS, if any
  // (grey in key[0]).
  bool haskey = false;
  uint16_t key[3] = {};

  // The image data chunks of the file read: [idatbegin, idatend).
  size_t idatbegin = 0;
  size_t idatend = 0;
  size_t idatbytes = 0;  // their payload
  // How the cover stored its image data, for the stego picture to do the
  // same: the two bytes that open its zlib stream (window size and
  // compression level), the largest payload of its image data chunks (0:
  // it had one chunk), and each row's filter type (empty when not known:
  // interlaced pictures, or data decoded by libpng).
  uint8_t zlibheader[2] = {0x78, 0x9C};
  size_t idatchunk = 0;
  std::vector<uint8_t> filters;
};

// Progress of a long step: report(context, done, total) now and then, done
// rising to total (in units of the step's own).
struct PngProgress {
  void (*report)(void* context, uint64_t done, uint64_t total) = nullptr;
  void* context = nullptr;
};

enum class PngRead { ok, corrupt, toolarge };

// Decodes data[0..size). On an error *why says what is wrong (a short
// phrase). toolarge: over maxsamples samples, or a raster larger than the
// file's compressed data could hold.
PngRead readpng(const uint8_t* data, size_t size, uint64_t maxsamples, PngPicture* p, const char** why,
                const PngProgress* progress = nullptr);

// The same decoding by libpng alone, row by row: the reference that the
// fast path must match (tests, fuzzing), and the fallback for everything
// the fast path leaves to it.
PngRead readpnglibpng(const uint8_t* data, size_t size, uint64_t maxsamples, PngPicture* p, const char** why);

// The file with its image data chunks replaced by the compressed raster of
// p. nonidat is the file read without its image data chunks (they stood at
// p.idatbegin). False when the compressor fails (*why says why).
bool writepng(const PngPicture& p, const uint8_t* nonidat, size_t size, std::vector<uint8_t>* out, const char** why,
              const PngProgress* progress = nullptr);
