// Reading a fuzz input as the settings and files of one tolvane run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "tolvane/run.h"

// Takes bytes off the front of the input; an exhausted input gives zeros.
struct Taker {
  const uint8_t* p;
  size_t left;
  uint8_t byte() {
    if (left == 0) return 0;
    --left;
    return *p++;
  }
  std::string take(size_t n) {
    if (n > left) n = left;
    std::string s(reinterpret_cast<const char*>(p), n);
    p += n;
    left -= n;
    return s;
  }
};

// A password of 1 to 150 characters, as the command line or the prompt can
// give it: it ends at the first zero byte. False when nothing is left.
inline bool takepassword(Taker& in, CipherState& cs) {
  const std::string pw = in.take(1 + in.byte() % 150);
  const size_t len = strnlen(pw.c_str(), pw.size());
  if (len == 0) return false;
  memcpy(cs.password, pw.data(), len);
  cs.password[len] = '\0';
  return true;
}

// Sets up a run of cmd ('E' or 'D') with fresh state, keeping the internal
// generator as it is.
inline void freshrun(TolvaneRun& run, char cmd) {
  run.cmd = cmd;
  run.nflag = run.vflag = run.bflag = run.tflag = run.oflag = run.aflag = false;
  run.infile = run.outfile = nullptr;
  run.insize = run.inpos = run.datalen = 0;
  run.noise.rndfile = nullptr;
  run.noise.rndleft = 0;
  run.noise.rndread = 0;
  run.noise.nopened = 0;
  run.cs = CipherState{};
  run.cs.limitchnl = 5;
  run.stats = StatsTally{};
  meterinit(run.meter, false);
}
