/*
 * Undoes and applies the PNG row filters, picks a filter for a row, and packs samples below a
 * byte. Undoing Sub, Average and Paeth needs each byte's left neighbour already undone, so those
 * loops run left to right. Rows with 1, 2, 3, 4, 6 or 8 bytes a pixel go to a loop specialised for
 * that width, and any other width to a byte-at-a-time loop. choosefilter only names a type, so the
 * caller still has to filter the row with it.
 */
#include "png/rows.h"

#include <cstdlib>
#include <cstring>

namespace {

// The Paeth predictor without branches: its choice is data, and a
// mispredicted branch per byte would cost more than the arithmetic.
inline int paeth(int a, int b, int c) {
  // pa, pb and pc are the distances of a+b-c from a, b and c, and ties go to a, then b. Example:
  // a=10, b=20 and c=15 give pa=5, pb=5 and pc=0, so c is returned.
  const int pa = abs(b - c);
  const int pb = abs(a - c);
  const int pc = abs(a + b - 2 * c);
  const int bc = pb <= pc ? b : c;
  const int near = pb <= pc ? pb : pc;
  return pa <= near ? a : bc;
}

// Undoing Sub, Average and Paeth chains each byte to the one a pixel to its
// left; the bpp chains of a pixel's bytes are independent, so with bpp
// known the processor runs them side by side.
template <int BPP>
void unfilterleft(int type, uint8_t* row, const uint8_t* prev, size_t n) {
  // a[k] holds byte k of the undone pixel to the left and c[k] the byte above that one; both start
  // at zero, the value PNG gives bytes left of the row.
  int a[BPP] = {};
  int c[BPP] = {};
  size_t i = 0;
  if (type == FILTER_SUB) {
    for (; i + BPP <= n; i += BPP) {
      for (int k = 0; k < BPP; ++k) a[k] = row[i + k] = static_cast<uint8_t>(row[i + k] + a[k]);
    }
  } else if (type == FILTER_AVERAGE) {
    for (; i + BPP <= n; i += BPP) {
      for (int k = 0; k < BPP; ++k) a[k] = row[i + k] = static_cast<uint8_t>(row[i + k] + ((a[k] + prev[i + k]) >> 1));
    }
  } else {
    for (; i + BPP <= n; i += BPP) {
      for (int k = 0; k < BPP; ++k) {
        const int b = prev[i + k];
        a[k] = row[i + k] = static_cast<uint8_t>(row[i + k] + paeth(a[k], b, c[k]));
        // c[k] takes this byte's upper neighbour only after the prediction, so it becomes the
        // above-left byte of the next pixel.
        c[k] = b;
      }
    }
  }
}

// The left byte is read from row itself, which this loop has already undone.
void unfilterany(int type, uint8_t* row, const uint8_t* prev, size_t n, size_t bpp) {
  for (size_t i = 0; i < n; ++i) {
    const int a = i >= bpp ? row[i - bpp] : 0;
    const int c = i >= bpp ? prev[i - bpp] : 0;
    const int b = prev[i];
    const int p = type == FILTER_SUB ? a : type == FILTER_AVERAGE ? (a + b) >> 1 : paeth(a, b, c);
    row[i] = static_cast<uint8_t>(row[i] + p);
  }
}

}  // namespace

void unfilterrow(int type, uint8_t* row, const uint8_t* prev, size_t n, int bpp) {
  if (type == FILTER_NONE) return;
  if (type == FILTER_UP) {
    for (size_t i = 0; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
    return;
  }
  // Rows hold whole pixels; the loops above stop at the last one.
  switch (bpp) {
    case 1: return unfilterleft<1>(type, row, prev, n);
    case 2: return unfilterleft<2>(type, row, prev, n);
    case 3: return unfilterleft<3>(type, row, prev, n);
    case 4: return unfilterleft<4>(type, row, prev, n);
    case 6: return unfilterleft<6>(type, row, prev, n);
    case 8: return unfilterleft<8>(type, row, prev, n);
    default: return unfilterany(type, row, prev, n, static_cast<size_t>(bpp));
  }
}

void filterrow(int type, const uint8_t* row, const uint8_t* prev, size_t n, int bpp, uint8_t* out) {
  // left is bpp capped at n; for the first left bytes, the left and above-left neighbours count as
  // zero.
  const size_t left = static_cast<size_t>(bpp) < n ? static_cast<size_t>(bpp) : n;
  // Every output byte depends on unfiltered bytes only, so these loops
  // have no chain and vectorise.
  switch (type) {
    case FILTER_NONE:
      memcpy(out, row, n);
      return;
    case FILTER_SUB:
      memcpy(out, row, left);
      for (size_t i = left; i < n; ++i) out[i] = static_cast<uint8_t>(row[i] - row[i - left]);
      return;
    case FILTER_UP:
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(row[i] - prev[i]);
      return;
    case FILTER_AVERAGE:
      for (size_t i = 0; i < left; ++i) out[i] = static_cast<uint8_t>(row[i] - (prev[i] >> 1));
      for (size_t i = left; i < n; ++i) out[i] = static_cast<uint8_t>(row[i] - ((row[i - left] + prev[i]) >> 1));
      return;
    default:
      // Any type past Average lands here. With both left neighbours zero, paeth(0, b, 0) is b, so
      // these bytes are filtered as Up.
      for (size_t i = 0; i < left; ++i) out[i] = static_cast<uint8_t>(row[i] - prev[i]);
      for (size_t i = left; i < n; ++i) {
        out[i] = static_cast<uint8_t>(row[i] - paeth(row[i - left], prev[i], prev[i - left]));
      }
      return;
  }
}

int choosefilter(const uint8_t* row, const uint8_t* prev, size_t n, int bpp, uint8_t* scratch) {
  int best = FILTER_NONE;
  uint64_t least = UINT64_MAX;
  for (int type = FILTER_NONE; type < FILTER_COUNT; ++type) {
    filterrow(type, row, prev, n, bpp, scratch);
    uint64_t sum = 0;
    // Bytes count as signed, so 0xFF adds 1 and 0x80 adds 128. The strict comparison keeps the
    // lowest type on a tie, and scratch ends holding the Paeth output.
    for (size_t i = 0; i < n; ++i) sum += static_cast<unsigned>(abs(static_cast<int8_t>(scratch[i])));
    if (sum < least) {
      least = sum;
      best = type;
    }
  }
  return best;
}

void unpacksamples(const uint8_t* from, size_t count, int depth, uint8_t* to) {
  const unsigned mask = (1u << depth) - 1;
  const size_t perbyte = static_cast<size_t>(8 / depth);
  for (size_t i = 0; i < count; ++i) {
    // Depth 2 example: four samples fit in a byte, and sample 1 shifts right by 8-2*2=4 and is
    // masked with 3.
    const unsigned shift = static_cast<unsigned>(8 - depth * static_cast<int>(i % perbyte + 1));
    to[i] = static_cast<uint8_t>(from[i / perbyte] >> shift & mask);
  }
}

void packsamples(const uint8_t* from, size_t count, int depth, uint8_t* to) {
  const unsigned mask = (1u << depth) - 1;
  const size_t perbyte = static_cast<size_t>(8 / depth);
  // The bytes are cleared because samples are ORed in, which leaves the unused low bits of a
  // partial last byte at zero.
  memset(to, 0, (count + perbyte - 1) / perbyte);
  for (size_t i = 0; i < count; ++i) {
    const unsigned shift = static_cast<unsigned>(8 - depth * static_cast<int>(i % perbyte + 1));
    to[i / perbyte] = static_cast<uint8_t>(to[i / perbyte] | (from[i] & mask) << shift);
  }
}
