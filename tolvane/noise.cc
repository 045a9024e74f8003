/*
 * Supplies noise bytes from one of two places. The internal generator fills a NOISE_BLOCK buffer
 * with ChaCha20 keystream, keyed from the operating system's entropy and rekeyed every
 * POOL_REKEY_BLOCKS blocks. A file or device is read into filebuf, which noisefetch tops up.
 * noiseopen must run before any file draw: it opens the stream, caps a file's reads at its
 * measured length and records the stream for closing later.
 */
#include "tolvane/noise.h"

#include <sodium.h>
#include <sys/random.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>

#include "common/errprint.h"
#include "common/files.h"

// The default stop exits with EXIT_NOISE; the program can replace it.
void (*noisestop)() = [] { exit(EXIT_NOISE); };

namespace {

// Fills the whole key, retrying after short reads and interruptions; an error or a zero return
// ends the process.
void freshkey(RandomPool& p) {
  size_t got = 0;
  while (got < sizeof p.key) {
    const ssize_t n = getrandom(p.key + got, sizeof p.key - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      errprint("Can't read the system's entropy source");
      exit(1);
    }
    got += static_cast<size_t>(n);
  }
}

}  // namespace

void poolrefill(RandomPool& p) {
  // Blocks 0, 16, 32 and so on get a fresh key, and libsodium is started only before block 0.
  if (p.blocks % POOL_REKEY_BLOCKS == 0) {
    // sodium_init picks the fastest ChaCha20 this processor runs.
    if (p.blocks == 0 && sodium_init() < 0) {
      errprint("Can't start the noise generator");
      exit(1);
    }
    freshkey(p);
  }
  // A key makes at most POOL_REKEY_BLOCKS blocks, so the block count
  // never repeats a nonce under one key.
  uint8_t nonce[crypto_stream_chacha20_ietf_NONCEBYTES] = {};
  const uint64_t n = p.blocks++;
  // The nonce is the block count in host byte order in its first eight bytes, with the rest zero.
  memcpy(nonce, &n, sizeof n);
  crypto_stream_chacha20_ietf(p.buf, NOISE_BLOCK, nonce, p.key);
  p.pos = 0;
}

bool noisefetch(NoiseSource& ns) {
  const size_t left = ns.filelen - ns.filepos;
  // Undrawn bytes move to the front, so filebuf[0..filelen) stays contiguous.
  memmove(ns.filebuf, ns.filebuf + ns.filepos, left);
  ns.filepos = 0;
  ns.filelen = left;
  size_t want = NOISE_BLOCK - left;
  // For example, with 100 bytes left and rndleft 50, want drops from 65436 to 50.
  if (ns.rndleft != RNDLEFT_UNLIMITED && static_cast<int64_t>(want) > ns.rndleft)
    want = static_cast<size_t>(ns.rndleft < 0 ? 0 : ns.rndleft);
  if (want == 0) return false;
  const size_t got = fread(ns.filebuf + left, 1, want, ns.rndfile);
  // A device is never counted down.
  if (ns.rndleft != RNDLEFT_UNLIMITED) ns.rndleft -= static_cast<int64_t>(got);
  ns.filelen += got;
  return got != 0;
}

bool noiseopen(NoiseSource& ns, const char* name, char kind) {
  errno = 0;
  FILE* f = openread(name);
  if (f == nullptr) {
    errprint("Can't open random data input file/device");
    return false;
  }
  if (kind == 'F') {
    int64_t size = 0;
    if (!streamlength(f, &size)) {
      errprint("Can't open random data input file/device");
      fclose(f);
      return false;
    }
    ns.rndleft = size;
    printf("RANDOM FILE [%s] IS %" PRId64 " BYTES\n", name, size);
  } else {
    ns.rndleft = RNDLEFT_UNLIMITED;
    printf("RANDOM DEVICE DRIVER [%s]\n", name);
  }
  // An earlier noise stream is no longer read but stays open to the end.
  if (ns.nopened < static_cast<int>(sizeof ns.opened / sizeof ns.opened[0])) {
    ns.opened[ns.nopened++] = f;
  } else if (ns.rndfile != nullptr) {
    fclose(ns.rndfile);
    // With every slot in use, the current stream is closed and the new one takes the last slot.
    ns.opened[ns.nopened - 1] = f;
  }
  // The reset keeps an earlier stream's buffered bytes from being drawn.
  ns.rndfile = f;
  ns.filepos = 0;
  ns.filelen = 0;
  return true;
}
