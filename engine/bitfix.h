// The statistical bit fix: after the data bits are set, free bits of the
// window are set back towards the noise's balance of ones and zeros. Data
// bits are never touched, so decryption is unaffected.
#pragma once

#include <cstdint>

#include "engine/cipher.h"

// A source of pseudo-random values 0..32767: fn(ctx) draws one.
struct Rand15 {
  int (*fn)(void* ctx);
  void* ctx;
};

// True when some channel carries its data bit at (pos, mask).
bool bitused(const CipherState& cs, int16_t pos, int16_t mask);

// Finds a free bit to compensate a changed bit whose drawn noise value was
// ref (0 or bit). Sets *mask and *pos, or both to -1 when none was found.
void findbit(const CipherState& cs, Rand15 rnd, int16_t ref, int16_t bit, int16_t* mask, int16_t* pos);

// Compensates every changed bit of window[0..maxchnl-1] where it can.
void bitfix(CipherState& cs, Rand15 rnd);
