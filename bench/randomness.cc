// How far a file's bytes are from random, by the tests the README quotes:
//
//   tolvane_randomness [--pieces N] FILE...
//
// For each file: the byte chi-square of the whole file (255 degrees of
// freedom); in each of its first N pieces of 8 KB (default 64, fewer when
// the file is shorter) a byte chi-square test and a bit-balance test at the
// 1 % level; and the serial correlations, each beside its z-score (the
// coefficient over its standard error for random bytes, 1 / sqrt(n)).
//
// The bit-balance test of a piece: the ones of each of the eight bit
// positions against half the piece, summed as a chi-square of 8 degrees of
// freedom. The byte serial correlation is that of each byte with the next
// (the last with the first); the bit one, that of each bit with the same
// bit of the next byte, over all eight positions.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/files.h"

namespace {

constexpr size_t kPiece = 8192;
// The 1 % points of the chi-square distribution for 255 and 8 degrees of
// freedom.
constexpr double kByteCritical = 310.457;
constexpr double kBitCritical = 20.090;

double bytechi(const uint8_t* p, size_t n) {
  uint64_t count[256] = {};
  for (size_t i = 0; i < n; ++i) ++count[p[i]];
  const double expect = static_cast<double>(n) / 256;
  double chi = 0;
  for (uint64_t c : count) chi += (static_cast<double>(c) - expect) * (static_cast<double>(c) - expect) / expect;
  return chi;
}

double bitchi(const uint8_t* p, size_t n) {
  uint64_t ones[8] = {};
  for (size_t i = 0; i < n; ++i)
    for (int b = 0; b < 8; ++b) ones[b] += (p[i] >> b) & 1;
  const double half = static_cast<double>(n) / 2, var = static_cast<double>(n) / 4;
  double chi = 0;
  for (uint64_t o : ones) chi += (static_cast<double>(o) - half) * (static_cast<double>(o) - half) / var;
  return chi;
}

double pearson(double n, double sx, double sy, double sxy, double sxx, double syy) {
  const double den = std::sqrt((n * sxx - sx * sx) * (n * syy - sy * sy));
  return den == 0 ? 0 : (n * sxy - sx * sy) / den;
}

double byteserial(const std::vector<uint8_t>& d) {
  double s = 0, ss = 0, sp = 0;
  for (size_t i = 0; i < d.size(); ++i) {
    const double x = d[i], y = d[(i + 1) % d.size()];
    s += x;
    ss += x * x;
    sp += x * y;
  }
  return pearson(static_cast<double>(d.size()), s, s, sp, ss, ss);
}

double bitserial(const std::vector<uint8_t>& d) {
  double s = 0, sp = 0;
  for (size_t i = 0; i < d.size(); ++i) {
    const unsigned x = d[i], y = d[(i + 1) % d.size()];
    s += __builtin_popcount(x);
    sp += __builtin_popcount(x & y);
  }
  // Bits are 0 or 1, so their squares are themselves.
  return pearson(8.0 * static_cast<double>(d.size()), s, s, sp, s, s);
}

}  // namespace

int main(int argc, char** argv) {
  size_t pieces = 64;
  int first = 1;
  if (argc > 2 && strcmp(argv[1], "--pieces") == 0) {
    pieces = strtoul(argv[2], nullptr, 10);
    first = 3;
  }
  if (first >= argc) {
    fprintf(stderr, "usage: tolvane_randomness [--pieces N] FILE...\n");
    return 2;
  }
  printf("%-28s %9s %9s %13s %13s %16s %16s\n", "file", "bytes", "chi2", "byte fails", "bit fails", "byte serial (z)",
         "bit serial (z)");
  for (int i = first; i < argc; ++i) {
    std::vector<uint8_t> d;
    if (!readfile(argv[i], &d) || d.empty()) {
      fprintf(stderr, "%s: cannot read, or empty\n", argv[i]);
      return 2;
    }
    const size_t n = std::min(pieces, d.size() / kPiece);
    size_t bytefail = 0, bitfail = 0;
    for (size_t k = 0; k < n; ++k) {
      bytefail += bytechi(d.data() + k * kPiece, kPiece) > kByteCritical;
      bitfail += bitchi(d.data() + k * kPiece, kPiece) > kBitCritical;
    }
    const double bs = byteserial(d), ts = bitserial(d);
    const double root = std::sqrt(static_cast<double>(d.size()));
    std::string name = argv[i];
    if (name.size() > 28) name = name.substr(name.size() - 28);
    printf("%-28s %9zu %9.0f %6zu of %-4zu %6zu of %-4zu %8.5f (%5.1f) %8.5f (%5.1f)\n", name.c_str(), d.size(),
           bytechi(d.data(), d.size()), bytefail, n, bitfail, n, bs, bs * root, ts, ts * std::sqrt(8.0) * root);
  }
  printf("chi2: byte chi-square of the whole file, 255 degrees of freedom (1 %% point: 310);\n"
         "fails: 8 KB pieces failing the byte chi-square or the bit-balance test at 1 %%;\n"
         "serial: correlation with the next byte, and of each bit with the same bit of the next byte.\n");
  return 0;
}
