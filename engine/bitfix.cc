#include "engine/bitfix.h"

#include <cstring>

namespace {

// Transposes eight bytes as an 8x8 bit matrix: bit i of byte j of the
// result is bit j of byte i of x (bytes in memory order).
uint64_t transpose8(uint64_t x) {
  uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
  x = x ^ t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
  x = x ^ t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
  return x ^ t ^ (t << 28);
}

}  // namespace

void bitplanes(const CipherState& cs, BitPlanes& bp) {
  bp = BitPlanes{};
  bp.all = cs.maxchnl >= 31 ? 0xFFFFFFFFu : (1u << (cs.maxchnl + 1)) - 1;
  for (int block = 0; block * 8 <= cs.maxchnl && block < 4; ++block) {
    uint64_t x;
    memcpy(&x, cs.window + 8 * block, sizeof x);
    const uint64_t planes = transpose8(x);
    for (int j = 0; j < 8; ++j) bp.ones[j] |= static_cast<uint32_t>((planes >> (8 * j)) & 0xFF) << (8 * block);
  }
  for (uint32_t& plane : bp.ones) plane &= bp.all;
  for (int k = 0; k < 8; ++k) {
    const unsigned m = static_cast<uint16_t>(cs.chnlmask[k]);
    const int p = cs.chnlpos[k];
    // A mask that is not a single bit never equals the one searched for.
    if (m != 0 && m <= 128 && (m & (m - 1)) == 0 && p >= 0 && p < 32) bp.used[std::countr_zero(m)] |= 1u << p;
  }
}

void findbit(const CipherState& cs, const BitPlanes& bp, Rand15 rnd, int16_t ref, int16_t bit, int16_t* mask,
             int16_t* pos) {
  // The first free byte along the plane whose bit is not ref.
  const int plane = std::countr_zero(static_cast<unsigned>(bit));
  const uint32_t differs = ref != 0 ? ~bp.ones[plane] : bp.ones[plane];
  const uint32_t found = differs & ~bp.used[plane] & bp.all;
  if (found != 0) {
    *mask = bit;
    *pos = static_cast<int16_t>(std::countr_zero(found));
    return;
  }
  // Random tries judge the noise as drawn, and never reach the last byte.
  const bool refset = ref != 0;
  for (int tries = 0; tries < 100; ++tries) {
    const int m = rnd.fn(rnd.ctx) & 7;
    const int p = rnd.fn(rnd.ctx) % cs.maxchnl;
    if (((bp.used[m] >> p) & 1) == 0 && (((cs.noisecopy[p] >> m) & 1) != 0) != refset) {
      *mask = static_cast<int16_t>(1 << m);
      *pos = static_cast<int16_t>(p);
      return;
    }
  }
  *mask = -1;
  *pos = -1;
}

void bitfix(CipherState& cs, Rand15 rnd) {
  if (cs.maxchnl < 1) return;
  BitPlanes bp;
  bitplanes(cs, bp);
  for (int si = 0; si < cs.maxchnl; ++si) {
    // The bits that differ from the noise as drawn, lowest first; so a
    // compensation made here earlier counts as a changed bit in its turn.
    unsigned changed = (cs.noisecopy[si] ^ cs.window[si]) & 0xFFu;
    while (changed != 0) {
      const int plane = std::countr_zero(changed);
      changed &= changed - 1;
      const int16_t bit = static_cast<int16_t>(1 << plane);
      const int16_t drawn = static_cast<int16_t>(cs.noisecopy[si] & bit);
      int16_t mask;
      int16_t pos;
      findbit(cs, bp, rnd, drawn, bit, &mask, &pos);
      // A compensation at position 0 is dropped like a failure.
      if (pos > 0) {
        const int mp = std::countr_zero(static_cast<unsigned>(mask));
        cs.window[pos] = static_cast<uint8_t>(cs.window[pos] & ~mask);
        bp.ones[mp] &= ~(1u << pos);
        if (drawn != 0) {
          cs.window[pos] = static_cast<uint8_t>(cs.window[pos] | mask);
          bp.ones[mp] |= 1u << pos;
        }
        // A random compensation may land in this byte's later bits.
        if (pos == si) changed = (cs.noisecopy[si] ^ cs.window[si]) & (0xFFu << (plane + 1)) & 0xFFu;
      }
    }
  }
}
