// The byte chain: carries bytes through the cipher one window at a time, in
// both directions. This is the one loop that every user of the cipher runs;
// what feeds it and where its windows go is the caller's Io record, so files,
// memory and sealed streams all share the same sequence of windows.
#pragma once

#include <cstdint>
#include <cstring>

#include "engine/cipher.h"

enum class ChainEnd {
  done,       // every byte carried, or the declared length decoded
  noise,      // the noise ran out (encryption)
  readfail,   // the source could not be read
  writefail,  // a window or byte could not be written
  stopped,    // the Io refused the decoded length prefix
};

// Where a chain stands between two windows, and the password's keystream
// bytes (scramble() of 0 at each key index), looked up rather than made.
struct ChainPlace {
  uint16_t pwlen = 0;
  uint16_t keyidx = 0;
  uint8_t keys[sizeof CipherState::password] = {};
};

inline void chainstart(CipherState& cs, ChainPlace& at) {
  cs.lastbyte = 0;
  at.pwlen = static_cast<uint16_t>(strlen(cs.password));
  at.keyidx = 0;
  for (uint16_t k = 0; k < at.pwlen; ++k) at.keys[k] = scramblekey(cs, k);
}

// The scrambled byte for x at the next key index, which then advances.
template <bool Bad>
uint8_t chainscramble(const CipherState& cs, ChainPlace& at, uint8_t x) {
  const uint8_t e = Bad ? scramble(cs, x, at.keyidx, true) : static_cast<uint8_t>(x ^ at.keys[at.keyidx]);
  if (++at.keyidx == at.pwlen) at.keyidx = 0;
  return e;
}

// Encrypts count data bytes, after the four-byte big-endian length prefix
// (the value count) when prefixed. Nothing is carried for count 0, not even
// the prefix. keysched must have run; lastbyte is set to 0 here.
//
// Io provides:
//   bool draw(uint8_t* b)           one noise byte; false when none is left
//   void drawn(uint8_t b)           the noise byte as drawn
//   bool plain(uint8_t* b)          the next data byte; false on a read failure
//   void progress()                 at the first window and every 256th after
//   void filled(CipherState& cs)    the data bits are in cs.window
//   bool put(const uint8_t* w, int n)  writes the window; false on failure
//   uint64_t position()             the source position, for the guards
// and may provide, to draw a whole window at once:
//   bool drawwindow(uint8_t* w, int n)  n noise bytes into w[0..n), each
//                                   passed to drawn(), and w may be written
//                                   up to w[31]; or false, having drawn
//                                   nothing, to have them drawn one by one
template <bool Bad, typename Io>
bool drawnoise(CipherState& cs, Io& io, int width) {
  if constexpr (requires { io.drawwindow(cs.window, width); }) {
    if (!Bad && io.drawwindow(cs.window, width)) {
      memcpy(cs.noisecopy, cs.window, sizeof cs.window);
      return true;
    }
  }
  for (int k = 0; k < width; ++k) {
    checkmasks(cs, 103, Bad);
    uint8_t b;
    if (!io.draw(&b)) return false;
    checkmasks(cs, 104, Bad);
    cs.window[k] = b;
    cs.noisecopy[k] = b;
    io.drawn(b);
  }
  return true;
}

// One window of encryptchain: prefix counts the length prefix's bytes sent.
template <bool Bad, typename Io>
ChainEnd encryptwindow(CipherState& cs, Io& io, ChainPlace& at, uint64_t count, int& prefix, uint8_t& redraw) {
  checkmasks(cs, 102, Bad);
  const int width = cs.maxchnl + 1;
  if (!drawnoise<Bad>(cs, io, width)) return ChainEnd::noise;

  checkmasks(cs, 105, Bad);
  uint8_t plain;
  if (prefix == 4) {
    if (!io.plain(&plain)) return ChainEnd::readfail;
  } else {
    plain = static_cast<uint8_t>(count >> (8 * (3 - prefix)));
    ++prefix;
  }
  checkmasks(cs, 106, Bad);
  const uint8_t x = plain ^ cs.lastbyte;
  checkmasks(cs, 107, Bad);

  if (redraw == 0) io.progress();
  ++redraw;

  const uint8_t e = chainscramble<Bad>(cs, at, x);
  checkmasks(cs, 110, Bad);
  checkmasks(cs, 111, Bad);

#pragma GCC unroll 8
  for (int16_t k = 0; k < 8; ++k) {
    checkmasks(cs, 112, Bad);
    const int16_t p = cs.chnlpos[checkchnl(cs, k, 113, Bad)];
    checkmasks(cs, 114, Bad);
    const int16_t m = cs.chnlmask[checkchnl(cs, k, 115, Bad)];
    checkmasks(cs, 116, Bad);
    // Clear the bit, then set it from the data bit, without a branch.
    const unsigned set = static_cast<unsigned>(-((e >> k) & 1)) & static_cast<unsigned>(m);
    cs.window[p] = static_cast<uint8_t>((cs.window[p] & ~m) | set);
    checkmasks(cs, 117, Bad);
  }

  io.filled(cs);
  if (!io.put(cs.window, width)) return ChainEnd::writefail;
  cs.lastbyte = plain;
  // filled() may have changed the state: rekey looks at it anew.
  rekey(cs, at.keyidx, io.position());
  return ChainEnd::done;
}

template <typename Io>
ChainEnd encryptchain(CipherState& cs, Io& io, uint64_t count, bool prefixed) {
  ChainPlace at;
  chainstart(cs, at);
  int prefix = prefixed ? 0 : 4;
  uint64_t taken = 0;
  uint8_t redraw = 0;
  while (taken < count) {
    if (prefix == 4) ++taken;
    const ChainEnd end = statebad(cs) ? encryptwindow<true>(cs, io, at, count, prefix, redraw)
                                      : encryptwindow<false>(cs, io, at, count, prefix, redraw);
    if (end != ChainEnd::done) return end;
  }
  return ChainEnd::done;
}

struct DecryptEnd {
  ChainEnd end = ChainEnd::done;
  int prefix = 0;            // prefix bytes decoded, 0..4
  uint64_t datalen = 0;      // the declared length, once prefix is 4
  uint64_t written = 0;      // data bytes put
};

// The byte carried by the window in cs.window.
template <bool Bad>
uint8_t decryptwindow(CipherState& cs, ChainPlace& at) {
  // Channel k's bit in byte k of one word; then a byte's top bit says
  // whether it is non-zero (without carries between bytes), and one
  // multiplication gathers the eight top bits.
  uint64_t hits = 0;
#pragma GCC unroll 8
  for (int16_t k = 0; k < 8; ++k) {
    const int16_t p = cs.chnlpos[checkchnl(cs, k, 124, Bad)];
    const uint64_t hit = static_cast<uint8_t>(cs.window[p] & cs.chnlmask[checkchnl(cs, k, 125, Bad)]);
    hits |= hit << (8 * k);
  }
  constexpr uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
  const uint64_t nonzero = (((hits & low7) + low7) | hits) & ~low7;
  const unsigned collected = static_cast<unsigned>(((nonzero >> 7) * 0x0102040810204080ull) >> 56);
  return chainscramble<Bad>(cs, at, static_cast<uint8_t>(collected ^ cs.lastbyte));
}

// Decrypts windows until the declared length is written or no whole window
// is left. Without prefixed every whole window is decoded. keysched must
// have run; lastbyte is set to 0 here.
//
// Io provides:
//   bool whole(int n)               true when n more bytes can be read
//   bool read(uint8_t* w, int n)    reads the window; false on a failure
//   void window(const CipherState& cs)  the window as read
//   void progress()                 every 128th window
//   bool prefixdone(uint64_t len)   the length prefix is decoded; false stops
//   bool put(uint8_t b)             one data byte; false on failure
//   uint64_t position()             the source position, for the guards
template <typename Io>
DecryptEnd decryptchain(CipherState& cs, Io& io, bool prefixed) {
  DecryptEnd r;
  ChainPlace at;
  chainstart(cs, at);
  r.prefix = prefixed ? 0 : 4;
  r.datalen = prefixed ? 0 : UINT64_MAX;
  unsigned redraw = 0;
  for (;;) {
    if (r.prefix == 4 && r.written >= r.datalen) break;
    const int width = cs.maxchnl + 1;
    if (!io.whole(width)) break;
    if (!io.read(cs.window, width)) {
      r.end = ChainEnd::readfail;
      return r;
    }
    io.window(cs);
    redraw = (redraw + 1) % 128;
    if (redraw == 0) io.progress();

    // Nothing from here to the re-keying touches the masks or the limit.
    const bool bad = statebad(cs);
    const uint8_t b = bad ? decryptwindow<true>(cs, at) : decryptwindow<false>(cs, at);
    if (r.prefix == 4) {
      if (!io.put(b)) {
        r.end = ChainEnd::writefail;
        return r;
      }
      ++r.written;
    } else {
      r.datalen = (r.datalen << 8) | b;
      if (++r.prefix == 4 && !io.prefixdone(r.datalen)) {
        r.end = ChainEnd::stopped;
        return r;
      }
    }
    cs.lastbyte = b;
    if (bad) [[unlikely]]
      rekeystep<true>(cs, at.keyidx, io.position());
    else
      rekeygood(cs, at.keyidx, io.position());
  }
  return r;
}
