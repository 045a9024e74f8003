/*
 * Turns exit calls made inside a body into a returned status: catchexit sets the jump point and
 * arms it, and __wrap_exit, when armed, keeps the status and jumps back, so setjmp's second return
 * hands it out. Streams over memory come from fmemopen and an anonymous memfd, which contents
 * reads back whole with pread.
 */
#include "fuzz/seam.h"

#include <sys/mman.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdlib>

namespace {

jmp_buf gcatch;
bool garmed = false;
int gstatus = 0;

}  // namespace

extern "C" [[noreturn]] void __real_exit(int status);

extern "C" [[noreturn]] void __wrap_exit(int status) {
  if (!garmed) __real_exit(status);
  // Disarmed before the jump, so an exit after catchexit has returned goes to the real exit.
  garmed = false;
  gstatus = status;
  longjmp(gcatch, 1);
}

int catchexit(void (*body)(void*), void* ctx) {
  if (setjmp(gcatch) != 0) return gstatus;
  garmed = true;
  body(ctx);
  garmed = false;
  return -1;
}

FILE* memread(const uint8_t* data, size_t size) {
  static uint8_t none = 0;
  return fmemopen(size == 0 ? &none : const_cast<uint8_t*>(data), size, "rb");
}

FILE* memfile() {
  const int fd = memfd_create("fuzzout", MFD_CLOEXEC);
  if (fd < 0) abort();
  FILE* f = fdopen(fd, "w+b");
  if (f == nullptr) abort();
  return f;
}

std::string contents(FILE* f) {
  fflush(f);
  std::string s;
  char block[8192];
  off_t at = 0;
  for (;;) {
    const ssize_t n = pread(fileno(f), block, sizeof block, at);
    if (n <= 0) break;
    s.append(block, static_cast<size_t>(n));
    at += n;
  }
  return s;
}

void quietstdout() {
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
}
