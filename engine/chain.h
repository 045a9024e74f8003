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
template <typename Io>
ChainEnd encryptchain(CipherState& cs, Io& io, uint64_t count, bool prefixed) {
  cs.lastbyte = 0;
  const uint16_t pwlen = static_cast<uint16_t>(strlen(cs.password));
  uint16_t keyidx = 0;
  int prefix = prefixed ? 0 : 4;
  uint64_t taken = 0;
  uint8_t redraw = 0;
  while (taken < count) {
    // Nothing below changes what the checks test until the re-keying, so
    // they share one evaluation of the state.
    const bool bad = statebad(cs);
    checkmasks(cs, 102, bad);
    const int width = cs.maxchnl + 1;
    for (int k = 0; k < width; ++k) {
      checkmasks(cs, 103, bad);
      uint8_t b;
      if (!io.draw(&b)) return ChainEnd::noise;
      checkmasks(cs, 104, bad);
      cs.window[k] = b;
      cs.noisecopy[k] = b;
      io.drawn(b);
    }

    checkmasks(cs, 105, bad);
    uint8_t plain;
    if (prefix == 4) {
      if (!io.plain(&plain)) return ChainEnd::readfail;
      ++taken;
    } else {
      plain = static_cast<uint8_t>(count >> (8 * (3 - prefix)));
      ++prefix;
    }
    checkmasks(cs, 106, bad);
    const uint8_t x = plain ^ cs.lastbyte;
    checkmasks(cs, 107, bad);

    if (redraw == 0) io.progress();
    ++redraw;

    const uint8_t e = scramble(cs, x, keyidx);
    checkmasks(cs, 110, bad);
    if (++keyidx == pwlen) keyidx = 0;
    checkmasks(cs, 111, bad);

    for (int16_t k = 0; k < 8; ++k) {
      checkmasks(cs, 112, bad);
      const int16_t p = cs.chnlpos[checkchnl(cs, k, 113)];
      checkmasks(cs, 114, bad);
      const int16_t m = cs.chnlmask[checkchnl(cs, k, 115)];
      checkmasks(cs, 116, bad);
      // Clear the bit, then set it from the data bit, without a branch.
      const unsigned set = static_cast<unsigned>(-((e >> k) & 1)) & static_cast<unsigned>(m);
      cs.window[p] = static_cast<uint8_t>((cs.window[p] & ~m) | set);
      checkmasks(cs, 117, bad);
    }

    io.filled(cs);
    if (!io.put(cs.window, width)) return ChainEnd::writefail;
    cs.lastbyte = plain;
    rekey(cs, keyidx, io.position());
  }
  return ChainEnd::done;
}

struct DecryptEnd {
  ChainEnd end = ChainEnd::done;
  int prefix = 0;            // prefix bytes decoded, 0..4
  uint64_t datalen = 0;      // the declared length, once prefix is 4
  uint64_t written = 0;      // data bytes put
};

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
  cs.lastbyte = 0;
  const uint16_t pwlen = static_cast<uint16_t>(strlen(cs.password));
  uint16_t keyidx = 0;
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

    unsigned collected = 0;
    for (int16_t k = 0; k < 8; ++k) {
      const int16_t p = cs.chnlpos[checkchnl(cs, k, 124)];
      collected |= static_cast<unsigned>((cs.window[p] & cs.chnlmask[checkchnl(cs, k, 125)]) != 0) << k;
    }
    const uint8_t b = scramble(cs, static_cast<uint8_t>(collected ^ cs.lastbyte), keyidx);
    if (++keyidx == pwlen) keyidx = 0;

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
    rekey(cs, keyidx, io.position());
  }
  return r;
}
