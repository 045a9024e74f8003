// The channel cipher: its one state record, the self-checks that guard it,
// the byte scrambler, the bit rotations, the key schedule and the per-byte
// re-keying. The engine knows nothing of files; the passes feed it windows.
//
// Channel k (0..7) carries bit k of a scrambled byte in the bit chnlmask[k]
// of window[chnlpos[k]]. The window holds maxchnl + 1 bytes.
#pragma once

#include <cstdint>
#include <cstring>

struct CipherState {
  uint8_t noisecopy[32];  // the window's noise as drawn (encryption only)
  uint8_t window[32];     // the window as written or as read
  int16_t chnlpos[8];     // window position carrying each channel's bit
  int16_t chnlmask[8];    // single-bit mask of each channel's bit
  char password[151];     // 1..150 characters and a terminating zero
  uint8_t lastbyte;       // previous plain byte, for chaining
  uint16_t keymix;        // key word from the key schedule
  uint16_t commd;         // position of the command byte
  int16_t maxchnl;        // highest index of the current window
  uint16_t limitchnl;     // largest maxchnl of the run, 2..31
};

// The mixing constants. They are part of the file format: a file decrypts
// only with the values it was encrypted with. Never change them.
inline constexpr uint8_t SCRAMBLE_ODD = 0x5A;
inline constexpr uint8_t SCRAMBLE_EVEN = 0xC3;
inline constexpr uint8_t SCRAMBLE_B1_SET = 0x96;
inline constexpr uint8_t SCRAMBLE_B1_CLEAR = 0x3D;
inline constexpr int16_t INITIAL_MASK_ORDER[8] = {0x10, 0x01, 0x80, 0x04, 0x40, 0x02, 0x20, 0x08};
inline constexpr uint8_t KEYMIX_XOR = 0xA7;
inline constexpr unsigned KEY_MAXCHNL_ADD = 53;
inline constexpr int16_t REKEY_ROT_ADD[3] = {3, 5, 6};
inline constexpr uint8_t REKEY_MAX_XOR = 0x6E;
inline constexpr uint8_t REKEY_COMMD_XOR = 0xB9;
inline constexpr unsigned REKEY_POS_ADD = 43;

// Exit status of a failed self-check.
inline constexpr int EXIT_SELFCHECK = 4;

// The largest limitchnl: a window of limitchnl + 1 bytes fills the 32-byte
// arrays.
inline constexpr uint16_t LIMIT_MAX = 31;

// Cold paths of the self-checks, kept out of line so the checks stay cheap.
void limitwarning(const CipherState& cs, int16_t site);
[[noreturn]] void badchannel(int16_t channel, int16_t site);
[[noreturn]] void maskcollision(const CipherState& cs, int16_t site);
[[noreturn]] void emptypassword(int16_t site);

// Returns channel unchanged after checking limitchnl (a warning) and the
// channel index (fatal). site names the caller in the messages.
inline int16_t checkchnl(const CipherState& cs, int16_t channel, int16_t site) {
  if (cs.limitchnl < 2 || cs.limitchnl > LIMIT_MAX) [[unlikely]]
    limitwarning(cs, site);
  if (channel < 0 || channel > 7) [[unlikely]]
    badchannel(channel, site);
  return channel;
}

// The same check for a caller holding statebad(cs) in bad: a limitchnl out
// of range makes statebad true, so a good state skips that test.
inline int16_t checkchnl(const CipherState& cs, int16_t channel, int16_t site, bool bad) {
  if (bad && (cs.limitchnl < 2 || cs.limitchnl > LIMIT_MAX)) [[unlikely]]
    limitwarning(cs, site);
  if (channel < 0 || channel > 7) [[unlikely]]
    badchannel(channel, site);
  return channel;
}

// True when a self-check would report something: limitchnl out of range or
// the masks not a permutation of the eight single bits (tested by their
// exclusive-or). The masks are folded as two 64-bit words.
inline bool statebad(const CipherState& cs) {
  uint64_t lo, hi;
  memcpy(&lo, cs.chnlmask, 8);
  memcpy(&hi, cs.chnlmask + 4, 8);
  uint64_t x = lo ^ hi;
  x ^= x >> 32;
  x ^= x >> 16;
  return (static_cast<uint16_t>(x) != 0x00FF) | (static_cast<uint16_t>(cs.limitchnl - 2u) > LIMIT_MAX - 2u);
}

// Reports a bad state for statebad's caller: the limitchnl warning, then,
// for a mask collision, the fatal report.
void checkfailed(const CipherState& cs, int16_t site);

// Checks limitchnl (a warning) and the mask permutation (fatal).
inline void checkmasks(const CipherState& cs, int16_t site) {
  if (statebad(cs)) [[unlikely]]
    checkfailed(cs, site);
}

// The same check for a caller that evaluated statebad() on the unchanged
// state already: dozens of checks run per byte, and those in a row over a
// state that nothing changed in between share one evaluation.
//
// Nothing the cipher does changes statebad's verdict: limitchnl is fixed
// for the run and the masks are only ever permuted, which keeps their
// exclusive-or. So the per-byte steps are templates over that verdict
// (Bad), taken once per byte: with Bad false every mask check folds away,
// with Bad true each one runs and reports as it always did.
inline void checkmasks(const CipherState& cs, int16_t site, bool bad) {
  if (bad) [[unlikely]]
    checkfailed(cs, site);
}

inline unsigned rotplaces(int16_t count) { return ((static_cast<uint16_t>(count) & 7u) + 2u) & 7u; }

// Rotates b by ((count & 7) + 2) mod 8 places. bad is statebad(cs).
inline uint8_t rotleft(const CipherState& cs, uint8_t b, int16_t count, bool bad) {
  checkmasks(cs, 1, bad);
  const unsigned places = rotplaces(count);
  const uint8_t r = static_cast<uint8_t>((b << places) | (b >> ((8 - places) & 7)));
  checkmasks(cs, 2, bad);
  return r;
}

inline uint8_t rotright(const CipherState& cs, uint8_t b, int16_t count, bool bad) {
  checkmasks(cs, 3, bad);
  const unsigned places = rotplaces(count);
  const uint8_t r = static_cast<uint8_t>((b >> places) | (b << ((8 - places) & 7)));
  checkmasks(cs, 4, bad);
  return r;
}

inline uint8_t rotleft(const CipherState& cs, uint8_t b, int16_t count) {
  return rotleft(cs, b, count, statebad(cs));
}

inline uint8_t rotright(const CipherState& cs, uint8_t b, int16_t count) {
  return rotright(cs, b, count, statebad(cs));
}

// The keystream byte of scramble() for keyidx, without the checks.
inline uint8_t scramblekey(const CipherState& cs, uint16_t keyidx) {
  const unsigned p = static_cast<uint8_t>(cs.password[keyidx]);
  unsigned r = p;
  r ^= (keyidx & 1) ? SCRAMBLE_ODD : SCRAMBLE_EVEN;
  r ^= (p & 2) ? SCRAMBLE_B1_SET : SCRAMBLE_B1_CLEAR;
  const unsigned s = (p & 7) + 1;
  r ^= p >> s;
  r ^= (p << s) & 0xFF;
  return static_cast<uint8_t>(r);
}

// x XOR a keystream byte made from password[keyidx] and the parity of
// keyidx; applying it twice gives x back.
inline uint8_t scramble(const CipherState& cs, uint8_t x, uint16_t keyidx, bool bad) {
  checkmasks(cs, 5, bad);
  const uint8_t r = static_cast<uint8_t>(x ^ scramblekey(cs, keyidx));
  checkmasks(cs, 6, bad);
  return r;
}

inline uint8_t scramble(const CipherState& cs, uint8_t x, uint16_t keyidx) {
  return scramble(cs, x, keyidx, statebad(cs));
}

// Sets the first channel table and window geometry from password and
// limitchnl. An empty password fails the self-check: the schedule reads its
// last character.
void keysched(CipherState& cs);

// The re-keying's checksum over window[0..maxchnl], in signed 16-bit
// arithmetic: -254..254.
int16_t windowsum(const uint8_t* window, int16_t maxchnl);

// The re-keying's mask shuffle, chosen by the rotated bytes rb0 and rb1:
// a rotation of the table, pair exchanges, mirror exchanges or nothing.
// bad is statebad(cs) on entry.
void shufflemasks(CipherState& cs, unsigned rb0, unsigned rb1, bool bad);

inline void shufflemasks(CipherState& cs, unsigned rb0, unsigned rb1) {
  shufflemasks(cs, rb0, rb1, statebad(cs));
}

// Derives the next channel table, window length and command position from
// the window just handled. keyidx is the key index of the next byte; inpos
// is the pass's input position, printed only by the guards. Wide: the run's
// windows may be wider than WIDE_LIMIT + 1 bytes, and the window sum skips
// what cannot change it.
template <bool Bad, bool Wide = false>
void rekeystep(CipherState& cs, uint16_t keyidx, uint64_t inpos);

inline constexpr uint16_t WIDE_LIMIT = 8;

// rekeystep for a good state.
inline void rekeygood(CipherState& cs, uint16_t keyidx, uint64_t inpos) {
  if (cs.limitchnl > WIDE_LIMIT)
    rekeystep<false, true>(cs, keyidx, inpos);
  else
    rekeystep<false, false>(cs, keyidx, inpos);
}

inline void rekey(CipherState& cs, uint16_t keyidx, uint64_t inpos) {
  if (statebad(cs)) [[unlikely]]
    rekeystep<true>(cs, keyidx, inpos);
  else
    rekeygood(cs, keyidx, inpos);
}
