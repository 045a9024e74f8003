// The cost of one key derivation of the sealed modes, which is the cost of
// testing one password guess against a sealed file or picture:
//
//   seal_kdfcost [RUNS]
//
// Runs the derivation RUNS times (default 5) at the cost every sealed file
// is made with and prints each run's elapsed and processor time, the
// process's largest resident size before and after, and what the median
// means for a word list.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "seal/kdf.h"

namespace {

double seconds(clockid_t clock) {
  timespec t;
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double peakmib() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? atoi(argv[1]) : 5;
  if (runs < 1 || !sealinit()) return 1;
  const SealCost cost = sealcost();
  printf("Argon2id, %llu passes over %zu MiB\n", cost.ops, cost.mem >> 20);
  const double before = peakmib();
  std::vector<double> cpus;
  for (int i = 0; i < runs; ++i) {
    const uint8_t salt[SEAL_SALT_BYTES] = {static_cast<uint8_t>(i)};
    uint8_t master[SEAL_KEY_BYTES];
    const double t0 = seconds(CLOCK_MONOTONIC), c0 = seconds(CLOCK_PROCESS_CPUTIME_ID);
    if (!derivemaster("a password guess", 16, salt, cost, master)) {
      fprintf(stderr, "the derivation failed (not enough memory?)\n");
      return 1;
    }
    const double elapsed = seconds(CLOCK_MONOTONIC) - t0, cpu = seconds(CLOCK_PROCESS_CPUTIME_ID) - c0;
    wipe(master, sizeof master);
    printf("derivation %d: %.3f s elapsed, %.3f s processor\n", i + 1, elapsed, cpu);
    cpus.push_back(cpu);
  }
  std::sort(cpus.begin(), cpus.end());
  const double median = cpus[cpus.size() / 2];
  printf("largest resident size: %.0f MiB before the first derivation, %.0f MiB after\n", before, peakmib());
  printf("median %.3f s of processor time per guess: a 14-million-word list takes %.0f days on one core\n", median,
         14e6 * median / 86400);
  return 0;
}
