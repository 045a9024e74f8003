#include "engine/cipher.h"

#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/errprint.h"

// Self-check site numbers of this file: 1..59.

void limitwarning(const CipherState& cs, int16_t site) {
  printf("limitchnl out of range in line %d (max=%d, lim=%d)\n", site, cs.maxchnl, cs.limitchnl);
}

void badchannel(int16_t channel, int16_t site) {
  printf("Array out of bounds (%d) at line %d\n\r", channel, site);
  exit(EXIT_SELFCHECK);
}

void checkfailed(const CipherState& cs, int16_t site) {
  if (cs.limitchnl < 2 || cs.limitchnl > LIMIT_MAX) limitwarning(cs, site);
  const int16_t* m = cs.chnlmask;
  if ((m[0] ^ m[1] ^ m[2] ^ m[3] ^ m[4] ^ m[5] ^ m[6] ^ m[7]) != 0x00FF) maskcollision(cs, site);
}

void maskcollision(const CipherState& cs, int16_t site) {
  printf("\a\aData bit collision in line %d\n\r", site);
  for (int k = 0; k < 8; ++k) printf("Bit %d = %d, \n\r", k, cs.chnlmask[k]);
  printf("\n\r");
  exit(EXIT_SELFCHECK);
}

void emptypassword(int16_t site) {
  printf("Empty password at line %d\n\r", site);
  exit(EXIT_SELFCHECK);
}

void keysched(CipherState& cs) {
  for (int k = 0; k < 8; ++k) cs.chnlmask[k] = INITIAL_MASK_ORDER[k];
  checkmasks(cs, 7);
  const size_t len = strlen(cs.password);
  if (len == 0) [[unlikely]]
    emptypassword(35);
  const uint8_t first = static_cast<uint8_t>(cs.password[0]);
  const uint8_t last = static_cast<uint8_t>(cs.password[len - 1]);
  cs.keymix = KEYMIX_XOR ^ rotleft(cs, last, static_cast<int16_t>(len)) ^
              rotright(cs, first, static_cast<int16_t>(len - 1));
  cs.maxchnl = static_cast<int16_t>(((cs.keymix & 0xFFu) + KEY_MAXCHNL_ADD) % (cs.limitchnl + 1u));
  const unsigned width = static_cast<unsigned>(cs.maxchnl) + 1;
  for (int16_t k = 0; k < 8; ++k) {
    const uint8_t c = static_cast<uint8_t>(cs.password[k % len]);
    cs.chnlpos[checkchnl(cs, k, 8)] = static_cast<int16_t>(c % width);
  }
  cs.commd = static_cast<uint16_t>(((cs.keymix >> 3) & 0x7Fu) % width);
  checkmasks(cs, 9);
}

namespace {

// v % 255 for every 16-bit v, in C's truncating sense: the window sum takes
// one per window byte, each depending on the one before.
struct Mod255Table {
  int16_t r[65536];
  constexpr Mod255Table() : r() {
    for (int v = -32768; v < 32768; ++v) r[static_cast<uint16_t>(v)] = static_cast<int16_t>(v % 255);
  }
};

constexpr Mod255Table kMod255;

}  // namespace

namespace {

// The window sum, inlined into the re-keying that takes one per byte.
// Step i shifts the sum by (i + window[i] * (i + 1) + 1) mod 32 places.
inline unsigned sumshift(const uint8_t* window, int i) {
  return (static_cast<unsigned>(i) + window[i] * static_cast<unsigned>(i + 1) + 1) % 32;
}

// Steps first..maxchnl-1 of the sum, from 0.
[[gnu::always_inline]] inline int16_t sumsteps(const uint8_t* window, int16_t maxchnl, int first) {
  int16_t wsum = 0;
#pragma GCC unroll 2
  for (int i = first; i < maxchnl; ++i) {
    const unsigned n = sumshift(window, i);
    // Bits shifted above bit 15 are lost (a count of 16 or more leaves 0);
    // the 16 bits are read as signed. No branch: n is data.
    const uint32_t shifted = static_cast<uint32_t>(static_cast<uint16_t>(wsum)) << n;
    const uint16_t v = static_cast<uint16_t>(shifted ^ window[maxchnl - i]);
    wsum = kMod255.r[v];
  }
  return wsum;
}

// A shift of 16 or more clears the sum, so the steps before the last such
// one cannot change the result: the sum starts there. The shifts are data,
// so about every other step starts it anew, and the chain of dependent
// lookups stays short even in the widest windows. (Runs of narrow windows
// sum them whole: looking for the start would cost them more than it
// saves.)
[[gnu::always_inline]] inline int16_t widesum(const uint8_t* window, int16_t maxchnl) {
  int start = maxchnl - 1;
  while (start > 0 && sumshift(window, start) < 16) --start;
  return sumsteps(window, maxchnl, start < 0 ? 0 : start);
}

}  // namespace

int16_t windowsum(const uint8_t* window, int16_t maxchnl) { return widesum(window, maxchnl); }

void shufflemasks(CipherState& cs, unsigned rb0, unsigned rb1, bool bad) {
  if ((rb0 & 0x0F) >= 4) return;
  // The masks change in here, so a bad state is looked at anew each time.
  const auto check = [&cs, bad](int16_t site) {
    if (bad) [[unlikely]]
      checkmasks(cs, site);
  };
  int16_t* m = cs.chnlmask;
  if (rb1 & 2) {
    check(18);
    if (rb1 & 1) {
      const int16_t first = m[0];
      for (int k = 0; k < 7; ++k) m[k] = m[k + 1];
      m[7] = first;
    } else {
      const int16_t last = m[7];
      for (int k = 7; k > 0; --k) m[k] = m[k - 1];
      m[0] = last;
    }
    check(19);
  } else if (rb1 & 4) {
    check(20);
    for (int16_t k = 0; k < 8; k += 2) {
      std::swap(m[checkchnl(cs, k, 21, bad)], m[checkchnl(cs, static_cast<int16_t>(k + 1), 22, bad)]);
      check(23);
    }
  } else if (rb1 & 8) {
    check(24);
    // Five exchanges: the middle pair is swapped twice and stays put.
    for (int16_t k = 0; k <= 4; ++k) {
      std::swap(m[checkchnl(cs, k, 25, bad)], m[checkchnl(cs, static_cast<int16_t>(7 - k), 26, bad)]);
      check(27);
    }
  }
}

namespace {

// x mod w for x < 65536 and w in 1..33 by a multiplication: the re-keying
// takes such remainders every byte and a division is slow.
struct Reciprocal {
  uint64_t magic;
  unsigned w;
};

// Per width: its reciprocal, and 256 * (k + 1) mod width for each channel
// k, the high byte of every channel's own position.
struct WidthTable {
  Reciprocal r[34];
  uint8_t pagerem[34][8];
  constexpr WidthTable() : r(), pagerem() {
    for (unsigned w = 1; w <= 33; ++w) {
      r[w] = {0xFFFFFFFFu / w + 1, w};
      for (unsigned k = 0; k < 8; ++k) pagerem[w][k] = static_cast<uint8_t>((k + 1) * 256 % w);
    }
  }
};

constexpr WidthTable kWidths;

// The channel lanes are moved between words and arrays by memcpy.
static_assert(std::endian::native == std::endian::little);

// A width beyond the table (only a damaged limitchnl allows one) divides.
inline Reciprocal reciprocal(unsigned w) { return w <= 33 ? kWidths.r[w] : Reciprocal{0, w}; }

inline unsigned modsmall(unsigned x, Reciprocal r) {
  if (r.magic == 0) [[unlikely]]
    return x % r.w;
  const unsigned q = static_cast<unsigned>((x * r.magic) >> 32);
  return x - q * r.w;
}

}  // namespace

template <bool Bad, bool Wide>
void rekeystep(CipherState& cs, uint16_t keyidx, uint64_t inpos) {
  // Bad is statebad(cs) on entry; a bad state is looked at again after
  // each change, as the reports of the later checks depend on it.
  bool bad = Bad;
  checkmasks(cs, 10, bad);
  const int16_t oldmax = cs.maxchnl;
  const unsigned cmdbyte = cs.window[cs.commd];
  const unsigned cmdhigh = cmdbyte >> 5;
  const unsigned cmdlow = cmdbyte & 0x0F;
  const unsigned wb0 = cs.window[cs.chnlpos[0]];
  const unsigned wb1 = cs.window[cs.chnlpos[1]];
  const unsigned wb2 = cs.window[cs.chnlpos[2]];
  const unsigned wb3 = cs.window[cs.chnlpos[3]];

  const int16_t wsum = Wide ? widesum(cs.window, cs.maxchnl) : sumsteps(cs.window, cs.maxchnl, 0);

  const unsigned rb0 = rotleft(cs, static_cast<uint8_t>(wb0), static_cast<int16_t>(cs.chnlpos[4] + REKEY_ROT_ADD[0]), bad);
  const unsigned rb1 = rotright(cs, static_cast<uint8_t>(wb1), static_cast<int16_t>(cs.chnlpos[5] + REKEY_ROT_ADD[1]), bad);
  const unsigned rb2 = rotleft(cs, static_cast<uint8_t>(wb2), static_cast<int16_t>(cs.chnlpos[6] + REKEY_ROT_ADD[2]), bad);
  const unsigned rb3 = rotright(cs, static_cast<uint8_t>(wb3), static_cast<int16_t>(cs.chnlpos[7] + cs.keymix), bad);

  const unsigned mix = (static_cast<uint8_t>(cs.password[keyidx]) ^ cmdhigh ^ cmdlow ^ rb0 ^ rb1 ^ rb2 ^ rb3 ^
                        static_cast<uint8_t>(wsum)) & 0xFF;
  checkmasks(cs, 11, bad);

  const uint32_t newmax = ((mix ^ REKEY_MAX_XOR) * static_cast<uint32_t>(cs.limitchnl)) >> 8;
  const uint32_t newcommd = ((mix ^ REKEY_COMMD_XOR) * static_cast<uint32_t>(oldmax)) >> 8;
  checkmasks(cs, 12, bad);

  int16_t swapa = -1;
  int16_t swapb = 0;
  switch (cmdhigh & 3) {
    case 0:
      swapa = static_cast<int16_t>((mix >> 3) & 7);
      swapb = static_cast<int16_t>(mix & 7);
      break;
    case 1:
      swapa = static_cast<int16_t>(mix & 7);
      swapb = static_cast<int16_t>(((mix ^ rb1) >> 2) & 7);
      break;
    case 2:
      cs.commd = static_cast<uint16_t>(newcommd);
      break;
    default:
      // newmax is at most limitchnl * 255 / 256: its remainder modulo
      // limitchnl + 1 is itself, so no division is needed.
      cs.maxchnl = static_cast<int16_t>(newmax);
      break;
  }
  checkmasks(cs, 13, bad);

  if (swapa >= 1 && swapa <= 6) {
    std::swap(cs.chnlmask[checkchnl(cs, swapa, 14, bad)], cs.chnlmask[checkchnl(cs, swapb, 15, bad)]);
    bad = Bad && statebad(cs);
    checkmasks(cs, 16, bad);
  }
  checkmasks(cs, 17, bad);

  if ((rb0 & 0x0F) < 4) {
    shufflemasks(cs, rb0, rb1, bad);
    bad = Bad && statebad(cs);
  }

  if (cs.maxchnl < 2) cs.maxchnl = 2;
  if (cs.maxchnl > static_cast<int16_t>(cs.limitchnl)) cs.maxchnl = static_cast<int16_t>(cs.limitchnl);
  checkmasks(cs, 28, bad);

  if (cs.commd > cs.maxchnl && oldmax > 0) {
    cs.commd = static_cast<uint16_t>(cs.commd * cs.maxchnl / oldmax);
  }
  checkmasks(cs, 29, bad);

  // A channel's own position is (256 * (k + 1) + low) mod width, low being
  // the byte cmdhigh ^ mix: the sum of two remainders, less one width.
  // Either the even channels take their own positions and the odd ones the
  // shared one, or the other way round.
  const unsigned width = static_cast<unsigned>(cs.maxchnl) + 1;
  const Reciprocal rw = reciprocal(width);
  const unsigned shared = modsmall((((wb0 + REKEY_POS_ADD) << 2) ^ wb3 ^ rb1), rw);
  const unsigned ownfirst = ((rb3 ^ rb2) + rb0) & 1;
  int16_t next[8];
  if (width <= 33) {
    // Eight byte lanes in one word, channel k in byte k; every lane stays
    // below 128, so none carries into the next. A lane at or above width
    // has bit 7 set after adding 128 - width. Then each half is spread to
    // four 16-bit lanes.
    constexpr uint64_t ones = 0x0101010101010101ull;
    uint64_t own;
    memcpy(&own, kWidths.pagerem[width], 8);
    own += modsmall(cmdhigh ^ mix, rw) * ones;
    own -= (((own + (128 - width) * ones) >> 7) & ones) * width;
    const uint64_t ownlanes = ownfirst ? 0x00FF00FF00FF00FFull : 0xFF00FF00FF00FF00ull;
    const uint64_t lanes = (own & ownlanes) | (shared * ones & ~ownlanes);
    const auto widen = [](uint64_t w) {
      w = (w | w << 16) & 0x0000FFFF0000FFFFull;
      return (w | w << 8) & 0x00FF00FF00FF00FFull;
    };
    const uint64_t low = widen(lanes & 0xFFFFFFFFu);
    const uint64_t high = widen(lanes >> 32);
    memcpy(next, &low, 8);
    memcpy(next + 4, &high, 8);
  } else {
    for (unsigned k = 0; k < 8; ++k) {
      const unsigned ownpos = modsmall(((k + 1) << 8) ^ cmdhigh ^ mix, rw);
      next[k] = static_cast<int16_t>(((k & 1) ^ ownfirst) ? ownpos : shared);
    }
  }
#pragma GCC unroll 8
  for (int16_t k = 0; k < 8; ++k) {
    cs.chnlpos[checkchnl(cs, k, 30, bad)] = next[k];
    checkmasks(cs, 31, bad);
  }

  if (cs.commd > cs.maxchnl) {
    printf("\nFAILURE: COMMD: %d, MAX: %d  %" PRIu64 "\n", cs.commd, cs.maxchnl, inpos);
  }
  if (cs.chnlpos[checkchnl(cs, 7, 32, bad)] > cs.maxchnl || cs.chnlpos[checkchnl(cs, 7, 33, bad)] < 0) {
    errprint("Databyte error.");
  }
  checkmasks(cs, 34, bad);
}

template void rekeystep<false, false>(CipherState& cs, uint16_t keyidx, uint64_t inpos);
template void rekeystep<false, true>(CipherState& cs, uint16_t keyidx, uint64_t inpos);
template void rekeystep<true, false>(CipherState& cs, uint16_t keyidx, uint64_t inpos);
