// The share of single-bit changes to a sealed file's windows that sealed
// decryption does not notice:
//
//   tolvane_unnoticed [--files N] [SIZE...]
//
// For each plaintext size (default 20, 200 and 2000 bytes) N files of
// random bytes (default 4) are encrypted with -a -n at -s5 and the internal
// noise; then every bit of each file's windows (after the salt) is flipped
// in turn and the file decrypted. A change is noticed when decryption ends
// with status 6; unnoticed when it succeeds with the original bytes. Any
// other ending is counted apart and should never happen.
//
// The key derivation runs at the library's smallest cost: which bits carry
// data or steer the cipher does not depend on it, and the real cost would
// make each decryption take half a second.
#include <sodium.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/files.h"
#include "common/files.h"
#include "tolvane/sealed.h"

namespace {

const SealCost kCheap{crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN};

bool writeall(const std::string& path, const std::vector<uint8_t>& d) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = fwrite(d.data(), 1, d.size(), f) == d.size();
  return fclose(f) == 0 && ok;
}

// One sealed pass ('E' or 'D') from in to out, as the program runs it with
// -a -n -s5 and the internal noise; what the pass prints goes nowhere.
int sealpass(char cmd, const std::string& in, const std::string& out) {
  auto run = std::make_unique<TolvaneRun>();
  run->cmd = cmd;
  run->aflag = true;
  run->nflag = true;
  run->cs.limitchnl = 5;
  meterinit(run->meter, false);
  snprintf(run->cs.password, sizeof run->cs.password, "%s", "unnoticed changes");
  run->infile = openread(in.c_str());
  int64_t size = 0;
  if (run->infile == nullptr || !streamlength(run->infile, &size)) return -1;
  run->insize = static_cast<uint64_t>(size);
  run->outfile = fopen(out.c_str(), "wb");
  if (run->outfile == nullptr) return -1;
  fflush(stdout);
  fflush(stderr);
  const int saved[2] = {dup(1), dup(2)};
  FILE* null = fopen("/dev/null", "w");
  dup2(fileno(null), 1);
  dup2(fileno(null), 2);
  const int status = cmd == 'E' ? sealedencrypt(*run, kCheap) : sealeddecrypt(*run, kCheap);
  fflush(stdout);
  fflush(stderr);
  dup2(saved[0], 1);
  dup2(saved[1], 2);
  close(saved[0]);
  close(saved[1]);
  fclose(null);
  fclose(run->infile);
  fclose(run->outfile);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  int files = 4;
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--files") == 0 && i + 1 < argc) {
      files = atoi(argv[++i]);
    } else {
      sizes.push_back(strtoul(argv[i], nullptr, 10));
    }
  }
  if (sizes.empty()) sizes = {20, 200, 2000};
  if (!sealinit()) return 1;
  char tmpl[] = "/tmp/unnoticed-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  const std::string plainpath = dir + "/plain", encpath = dir + "/enc", badpath = dir + "/bad", outpath = dir + "/out";
  int status = 0;
  printf("%8s %6s %9s %10s %10s %6s\n", "size", "files", "flips", "noticed", "unnoticed", "other");
  for (size_t size : sizes) {
    uint64_t flips = 0, noticed = 0, unnoticed = 0, other = 0;
    for (int f = 0; f < files; ++f) {
      std::vector<uint8_t> plain(size);
      randombytes_buf(plain.data(), plain.size());
      if (!writeall(plainpath, plain) || sealpass('E', plainpath, encpath) != 0) return 1;
      const std::vector<uint8_t> enc = readfile(encpath);
      for (size_t at = SEAL_SALT_BYTES; at < enc.size(); ++at) {
        for (int bit = 0; bit < 8; ++bit) {
          std::vector<uint8_t> bad = enc;
          bad[at] ^= static_cast<uint8_t>(1 << bit);
          if (!writeall(badpath, bad)) return 1;
          const int st = sealpass('D', badpath, outpath);
          ++flips;
          if (st == EXIT_SEALFAIL) {
            ++noticed;
          } else if (st == 0 && readfile(outpath) == plain) {
            ++unnoticed;
          } else {
            ++other;
          }
        }
      }
    }
    printf("%8zu %6d %9llu %10llu %10llu %6llu   unnoticed: %.1f %%\n", size, files,
           static_cast<unsigned long long>(flips), static_cast<unsigned long long>(noticed),
           static_cast<unsigned long long>(unnoticed), static_cast<unsigned long long>(other),
           100.0 * static_cast<double>(unnoticed) / static_cast<double>(flips));
    if (other != 0) status = 1;
  }
  for (const std::string& p : {plainpath, encpath, badpath, outpath}) unlink(p.c_str());
  rmdir(dir.c_str());
  return status;
}
