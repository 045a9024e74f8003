/*
 * Each printer flushes standard output before writing to standard error.
 */
#include "common/errprint.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

void errprint(const char* msg) {
  // errno is saved first because fflush may change it.
  const int err = errno;
  fflush(stdout);
  fprintf(stderr, "%s: %s\n", msg, strerror(err));
}

void errprintwhy(const char* msg, const char* reason) {
  fflush(stdout);
  fprintf(stderr, "%s: %s\n", msg, reason);
}

void errorf(const char* fmt, ...) {
  fflush(stdout);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
}
