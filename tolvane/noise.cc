#include "tolvane/noise.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>

#include "common/errprint.h"
#include "common/files.h"

void (*noisestop)() = [] { exit(EXIT_NOISE); };

void poolrefill(RandomPool& p) {
  // The random device fills the pool in one call; getentropy, which hands
  // out 256 bytes per call, is the fallback where there is no such device.
  if (p.fd < 0) p.fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  size_t got = 0;
  while (p.fd >= 0 && got < sizeof p.buf) {
    const ssize_t n = read(p.fd, p.buf + got, sizeof p.buf - got);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  while (got < sizeof p.buf) {
    const size_t n = sizeof p.buf - got < 256 ? sizeof p.buf - got : 256;
    if (getentropy(p.buf + got, n) != 0) {
      errprint("Can't read the system's entropy source");
      exit(1);
    }
    got += n;
  }
  p.pos = 0;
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
    ns.opened[ns.nopened - 1] = f;
  }
  ns.rndfile = f;
  return true;
}
