#include "engine/bitfix.h"

bool bitused(const CipherState& cs, int16_t pos, int16_t mask) {
  for (int k = 0; k < 8; ++k) {
    if (cs.chnlpos[k] == pos && cs.chnlmask[k] == mask) return true;
  }
  return false;
}

void findbit(const CipherState& cs, Rand15 rnd, int16_t ref, int16_t bit, int16_t* mask, int16_t* pos) {
  for (int16_t i = 0; i <= cs.maxchnl; ++i) {
    if (!bitused(cs, i, bit) && (cs.window[i] & bit) != ref) {
      *mask = bit;
      *pos = i;
      return;
    }
  }
  const bool refset = ref != 0;
  for (int tries = 0; tries < 100; ++tries) {
    const int16_t m = static_cast<int16_t>(1 << (rnd.fn(rnd.ctx) & 7));
    const int16_t p = static_cast<int16_t>(rnd.fn(rnd.ctx) % cs.maxchnl);
    if (!bitused(cs, p, m) && ((cs.noisecopy[p] & m) != 0) != refset) {
      *mask = m;
      *pos = p;
      return;
    }
  }
  *mask = -1;
  *pos = -1;
}

void bitfix(CipherState& cs, Rand15 rnd) {
  for (int16_t si = 0; si < cs.maxchnl; ++si) {
    for (int16_t bit = 1; bit <= 128; bit = static_cast<int16_t>(bit << 1)) {
      const int16_t drawn = static_cast<int16_t>(cs.noisecopy[si] & bit);
      if (drawn == (cs.window[si] & bit)) continue;
      int16_t mask;
      int16_t pos;
      findbit(cs, rnd, drawn, bit, &mask, &pos);
      // A compensation at position 0 is dropped like a failure.
      if (pos > 0) {
        cs.window[pos] = static_cast<uint8_t>(cs.window[pos] & ~mask);
        if (drawn != 0) cs.window[pos] = static_cast<uint8_t>(cs.window[pos] | mask);
      }
    }
  }
}
