// The noise source: the internal generator, a noise file (-rf:) or a noise
// device (-rd:). Every window byte the encryption pass writes starts as one
// draw from here.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

// Bytes beyond the end of a noise buffer, so that a whole window of up to
// 32 bytes can be copied in one fixed-size move from any position in it.
inline constexpr size_t NOISE_SLACK = 32;
inline constexpr size_t NOISE_BLOCK = 65536;

// The internal generator: a ChaCha20 keystream made in this process, keyed
// from the operating system's entropy source and keyed afresh from it every
// POOL_REKEY_BLOCKS blocks. Unpredictable noise is what hides the data bits.
inline constexpr uint64_t POOL_REKEY_BLOCKS = 16;

struct RandomPool {
  uint8_t buf[NOISE_BLOCK + NOISE_SLACK] = {};
  size_t pos = NOISE_BLOCK;
  uint8_t key[32] = {};
  uint64_t blocks = 0;  // blocks made, each with its own nonce
};

void poolrefill(RandomPool& p);

inline uint8_t poolbyte(RandomPool& p) {
  if (p.pos == NOISE_BLOCK) [[unlikely]]
    poolrefill(p);
  return p.buf[p.pos++];
}

// A value 0..32767, as the bit fix draws them.
inline int poolrand15(RandomPool& p) {
  const int hi = poolbyte(p);
  return ((hi << 8) | poolbyte(p)) & 0x7FFF;
}

inline constexpr int64_t RNDLEFT_UNLIMITED = 0x7FFFFFFF;

struct NoiseSource {
  FILE* rndfile = nullptr;  // none: the internal generator
  int64_t rndleft = 0;      // bytes left to fetch from a file; unlimited for a device
  uint64_t rndread = 0;     // draws made in the run
  FILE* opened[8] = {};     // every noise stream opened, closed at the end
  int nopened = 0;
  RandomPool pool;
  // Bytes fetched from rndfile and not drawn yet: filebuf[filepos..filelen).
  uint8_t filebuf[NOISE_BLOCK + NOISE_SLACK] = {};
  size_t filepos = 0;
  size_t filelen = 0;
};

// Exit status when the noise runs out.
inline constexpr int EXIT_NOISE = 157;

// Opens name as the noise file (kind 'F') or device (kind 'D') and reports
// it. Returns false, after reporting through the error printer, when it
// cannot be opened.
bool noiseopen(NoiseSource& ns, const char* name, char kind);

// Ends the run because the noise is used up. Set by the program so that the
// stop can keep what was written and close every file; it does not return.
extern void (*noisestop)();

// Moves what is left of filebuf to its start and fetches more from rndfile,
// never beyond rndleft; false when nothing more came.
bool noisefetch(NoiseSource& ns);

// One noise byte.
inline uint8_t getrnd(NoiseSource& ns) {
  ++ns.rndread;
  if (ns.rndfile == nullptr) return poolbyte(ns.pool);
  // The file used up, a device at its end, a file that shrank or a failed
  // read: no more noise.
  if (ns.filepos == ns.filelen && !noisefetch(ns)) [[unlikely]] {
    noisestop();
    return 0;
  }
  return ns.filebuf[ns.filepos++];
}

// n (1..32) noise bytes at once into w, which may be written up to w[31];
// the same bytes n calls of getrnd would give. False, having drawn nothing,
// when fewer than n are at hand: then getrnd draws them, and stops the run
// where the noise ends.
inline bool getrndwindow(NoiseSource& ns, uint8_t* w, int n) {
  const size_t want = static_cast<size_t>(n);
  if (ns.rndfile == nullptr) {
    RandomPool& p = ns.pool;
    if (NOISE_BLOCK - p.pos < want) [[unlikely]]
      return false;
    memcpy(w, p.buf + p.pos, NOISE_SLACK);
    p.pos += want;
  } else {
    if (ns.filelen - ns.filepos < want && (!noisefetch(ns) || ns.filelen - ns.filepos < want)) [[unlikely]]
      return false;
    memcpy(w, ns.filebuf + ns.filepos, NOISE_SLACK);
    ns.filepos += want;
  }
  ns.rndread += want;
  return true;
}
