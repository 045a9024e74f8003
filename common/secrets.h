// Secrets in memory for both programs: the process is kept out of core
// dumps, and password and key buffers are locked in memory where the
// system allows and wiped on every way out of the process.
#pragma once

#include <cstddef>

// Turns core dumps off for the whole run: the process is made
// non-dumpable (prctl PR_SET_DUMPABLE 0, which also keeps other processes
// of the same user from reading its memory) and its core size limit is set
// to zero. Call first thing in main, before any secret exists.
void protectprocess();

// Locks n bytes at p in memory (sodium_mlock: not swapped out, left out of
// any dump; silently not locked when the system refuses, for instance
// over RLIMIT_MEMLOCK) and lists them, so that they are wiped however the
// process ends: a return from main, exit() from anywhere (a self-check
// stop, the end of the noise), and the signals that end the run through
// console.h's handler. Up to eight regions at once; more are wiped by
// their owner only.
void holdsecret(void* p, size_t n);

// Wipes the n bytes at p, unlocks them and takes them off the list.
void dropsecret(void* p, size_t n);

// Wipes every listed region, leaving them listed. Async-signal-safe.
void wipesecrets();

// Wipes n bytes at p in a way the compiler cannot drop. Async-signal-safe.
void wipebytes(void* p, size_t n);
