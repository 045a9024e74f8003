#include <cmath>
#include <cstring>

#include "detect/detect.h"

namespace {

constexpr int WINDOWS = 64;

// Upper tail of the chi-square distribution with k degrees of freedom at
// x, in the Wilson-Hilferty approximation (the cube root of x / k is
// nearly normal).
double chisquaretail(double x, int k) {
  const double v = 2.0 / (9.0 * k);
  const double z = (std::cbrt(x / k) - (1 - v)) / std::sqrt(v);
  return 0.5 * std::erfc(z / std::sqrt(2.0));
}

// Probability that the pair counts of h are as even as they are by
// chance; -1 when fewer than two pairs can be tested.
double windowscore(const uint64_t* h) {
  double chi = 0;
  int pairs = 0;
  for (int v = 0; v < 256; v += 2) {
    const double n = static_cast<double>(h[v] + h[v + 1]);
    if (n < 10) continue;
    // Pearson's statistic over both values of the pair.
    const double d = static_cast<double>(h[v]) - static_cast<double>(h[v + 1]);
    chi += d * d / n;
    ++pairs;
  }
  if (pairs < 2) return -1;
  return chisquaretail(chi, pairs - 1);
}

}  // namespace

double chisquarescore(const Samples& s) {
  const uint64_t total = uint64_t{s.width} * s.height * static_cast<uint64_t>(s.channels);
  if (total == 0) return 0;
  uint64_t h[256] = {};
  double sum = 0;
  int scored = 0;
  uint64_t seen = 0;
  int window = 0;
  // Window w ends after sample total * (w + 1) / WINDOWS.
  uint64_t end = total / WINDOWS;
  const auto close = [&]() {
    const double p = windowscore(h);
    if (p >= 0) {
      sum += p;
      ++scored;
    }
    std::memset(h, 0, sizeof h);
    ++window;
    end = total * static_cast<uint64_t>(window + 1) / WINDOWS;
  };
  for (uint32_t y = 0; y < s.height; ++y) {
    const uint8_t* row = samplerow(s, y);
    for (uint32_t x = 0; x < s.width; ++x) {
      const uint8_t* px = row + static_cast<ptrdiff_t>(x) * s.step;
      for (int k = 0; k < s.channels; ++k) {
        ++h[px[k]];
        if (++seen == end) close();
      }
    }
  }
  return scored == 0 ? 0 : sum / scored;
}
