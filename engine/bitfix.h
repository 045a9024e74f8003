// The statistical bit fix: after the data bits are set, free bits of the
// window are set back towards the noise's balance of ones and zeros. Data
// bits are never touched, so decryption is unaffected.
#pragma once

#include <bit>
#include <cstdint>

#include "engine/cipher.h"

// A source of pseudo-random values 0..32767: fn(ctx) draws one.
struct Rand15 {
  int (*fn)(void* ctx);
  void* ctx;
};

// The window by bit planes, so that a search along a plane is one mask
// operation: bit i of ones[j] is bit j of window[i], bit i of used[j] is
// set when a channel carries its data bit there. window holds positions
// 0..maxchnl, the bits of all.
struct BitPlanes {
  uint32_t ones[8];
  uint32_t used[8];
  uint32_t all;
};

// The planes of the window and channel table as they are now.
void bitplanes(const CipherState& cs, BitPlanes& bp);

// True when some channel carries its data bit at (pos, mask); mask is a
// single bit, pos 0..31.
inline bool bitused(const BitPlanes& bp, int16_t pos, int16_t mask) {
  return (bp.used[std::countr_zero(static_cast<unsigned>(mask))] >> pos) & 1;
}

// Finds a free bit to compensate a changed bit whose drawn noise value was
// ref (0 or bit). Sets *mask and *pos, or both to -1 when none was found.
void findbit(const CipherState& cs, const BitPlanes& bp, Rand15 rnd, int16_t ref, int16_t bit, int16_t* mask,
             int16_t* pos);

// Compensates every changed bit of window[0..maxchnl-1] where it can.
void bitfix(CipherState& cs, Rand15 rnd);
