/*
 * Keeps a table of up to eight secret regions so they can be zeroed however the process ends.
 * holdsecret locks a buffer, registers the exit wipe until atexit accepts it, and lists the buffer
 * in the first free slot, leaving it unlisted when all are taken.
 */
#include "common/secrets.h"

#include <sodium.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>

namespace {

struct Region {
  void* volatile p;
  volatile size_t n;
};

constexpr int kRegions = 8;
Region gregions[kRegions];

void wipeatexit() { wipesecrets(); }

}  // namespace

void protectprocess() {
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

void wipebytes(void* p, size_t n) {
  volatile unsigned char* c = static_cast<volatile unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) c[i] = 0;
}

void holdsecret(void* p, size_t n) {
  static bool registered = false;
  if (!registered) registered = atexit(wipeatexit) == 0;
  sodium_mlock(p, n);
  for (Region& r : gregions) {
    if (r.p == nullptr) {
      // n is set before p, so a wipe that finds p set also reads its size.
      r.n = n;
      r.p = p;
      return;
    }
  }
}

void dropsecret(void* p, size_t n) {
  for (Region& r : gregions) {
    if (r.p == p) r.p = nullptr;
  }
  // Wipes, then unlocks; wipes alone when the region was never locked.
  if (sodium_munlock(p, n) != 0) wipebytes(p, n);
}

void wipesecrets() {
  for (const Region& r : gregions) {
    void* p = r.p;
    if (p != nullptr) wipebytes(p, r.n);
  }
}
