// The noise source: the internal generator, a noise file (-rf:) or a noise
// device (-rd:). Every window byte the encryption pass writes starts as one
// draw from here.
#pragma once

#include <cstdint>
#include <cstdio>

// The internal generator: bytes from the operating system's entropy source,
// fetched in blocks. Unpredictable noise is what hides the data bits.
struct RandomPool {
  uint8_t buf[65536];
  size_t pos = sizeof buf;
  int fd = -1;  // the system's random device, once opened
};

void poolrefill(RandomPool& p);

inline uint8_t poolbyte(RandomPool& p) {
  if (p.pos == sizeof p.buf) [[unlikely]]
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
  int64_t rndleft = 0;      // draws left from a file; unlimited for a device
  uint64_t rndread = 0;     // draws made in the run
  FILE* opened[8] = {};     // every noise stream opened, closed at the end
  int nopened = 0;
  RandomPool pool;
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

// One noise byte.
inline uint8_t getrnd(NoiseSource& ns) {
  ++ns.rndread;
  if (ns.rndfile == nullptr) return poolbyte(ns.pool);
  if (ns.rndleft != RNDLEFT_UNLIMITED && --ns.rndleft < 0) [[unlikely]]
    noisestop();
  const int c = getc_unlocked(ns.rndfile);
  // A device at its end, a file that shrank or a failed read: no more noise.
  if (c == EOF) [[unlikely]]
    noisestop();
  return static_cast<uint8_t>(c);
}
