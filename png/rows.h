// PNG rows as the image data stores them: the five row filters, undone when
// reading and applied when writing, the choice of a filter for a row, the
// packing of samples below 8 bits and the seven passes of interlacing. Rows
// here are the stored bytes without their filter-type byte; bpp is the
// bytes of one whole pixel (1 for pixels below a byte).
#pragma once

#include <cstddef>
#include <cstdint>

enum PngFilter : uint8_t { FILTER_NONE, FILTER_SUB, FILTER_UP, FILTER_AVERAGE, FILTER_PAETH, FILTER_COUNT };

// Undoes filter type on row[0..n) in place; prev is the row above, already
// undone (zeros above the first row).
void unfilterrow(int type, uint8_t* row, const uint8_t* prev, size_t n, int bpp);

// out[0..n) = row filtered with type against prev (the row above).
void filterrow(int type, const uint8_t* row, const uint8_t* prev, size_t n, int bpp, uint8_t* out);

// The filter whose output has the smallest sum of magnitudes (the bytes
// taken as signed), the common adaptive choice; scratch holds n bytes.
int choosefilter(const uint8_t* row, const uint8_t* prev, size_t n, int bpp, uint8_t* scratch);

// Samples of depth 1, 2 or 4 bits: count of them between a stored row and
// one byte each (values unscaled, first sample in the high bits).
void unpacksamples(const uint8_t* from, size_t count, int depth, uint8_t* to);
void packsamples(const uint8_t* from, size_t count, int depth, uint8_t* to);

// The passes of interlaced pictures: pass k holds the pixels at
// (xstart + i * xstep, ystart + j * ystep). Pictures that are not
// interlaced have one pass of every pixel.
struct PngPass {
  uint32_t xstart, ystart, xstep, ystep;
};
inline constexpr PngPass ADAM7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                     {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
inline constexpr PngPass WHOLE = {0, 0, 1, 1};

inline uint32_t passcount(uint32_t size, uint32_t start, uint32_t step) {
  return size > start ? (size - start + step - 1) / step : 0;
}
