// What the in-process tests of sealed mode share: running a sealed pass on
// files as the program would, and silencing what the passes print.
#pragma once

#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "common/files.h"
#include "tests/harness.h"
#include "tolvane/sealed.h"

inline const SealCost kCheap{crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN};

struct Setting {
  bool nflag = false;
  int limit = 5;
  std::string noise;  // a noise file, or the internal generator
};

// Runs the sealed pass cmd ('E' or 'D') from in to out as the program would.
inline int sealpass(char cmd, const std::string& in, const std::string& out, const std::string& pw, const Setting& s,
                     SealCost cost = kCheap) {
  auto run = std::make_unique<TolvaneRun>();
  run->cmd = cmd;
  run->aflag = true;
  run->nflag = s.nflag;
  run->cs.limitchnl = static_cast<uint16_t>(s.limit);
  meterinit(run->meter, false);
  snprintf(run->cs.password, sizeof run->cs.password, "%s", pw.c_str());
  if (!s.noise.empty() && !noiseopen(run->noise, s.noise.c_str(), 'F')) return -1;
  run->infile = openread(in.c_str());
  int64_t size = 0;
  if (run->infile == nullptr || !streamlength(run->infile, &size)) return -1;
  run->insize = static_cast<uint64_t>(size);
  run->outfile = fopen(out.c_str(), "wb");
  const int status = cmd == 'E' ? sealedencrypt(*run, cost) : sealeddecrypt(*run, cost);
  fclose(run->infile);
  fclose(run->outfile);
  for (int i = 0; i < run->noise.nopened; ++i) fclose(run->noise.opened[i]);
  return status;
}

// Standard output and error go nowhere while it lives: the passes print a
// line, a meter and maybe the failure per run.
struct Quiet {
  int saved[2];
  Quiet() {
    fflush(stdout);
    fflush(stderr);
    FILE* null = fopen("/dev/null", "w");
    for (int fd = 1; fd <= 2; ++fd) {
      saved[fd - 1] = dup(fd);
      dup2(fileno(null), fd);
    }
    fclose(null);
  }
  ~Quiet() {
    fflush(stdout);
    fflush(stderr);
    for (int fd = 1; fd <= 2; ++fd) {
      dup2(saved[fd - 1], fd);
      close(saved[fd - 1]);
    }
  }
};

