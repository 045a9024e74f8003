/*
 * Scores each channel of an image by the centre of mass of the magnitude of a 256-point discrete
 * Fourier transform of its value histogram. The overview is the only comment on that line. hcfcom
 * averages a one-dimensional score over channels. adjhcfscore builds a 256 x 256 histogram of
 * horizontally adjacent value pairs for each channel and for a 2x2-averaged, half-size copy of it.
 * It then averages the ratio of the copy's two-dimensional centre of mass to the original's.
 */
#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "detect/detect.h"

namespace {

constexpr int BINS = 256;
constexpr int HALF = BINS / 2;  // frequencies 0 .. HALF are used

using Complex = std::complex<double>;

// e^(-2 pi i j / 256) for j = 0 .. 255.
const Complex* twiddles() {
  static const std::vector<Complex> t = [] {
    std::vector<Complex> v(BINS);
    for (int j = 0; j < BINS; ++j) v[j] = std::polar(1.0, -2 * std::numbers::pi * j / BINS);
    return v;
  }();
  return t.data();
}

// Centre of mass of |DFT(h)| over frequencies 0 .. 128.
double centreofmass(const double* h) {
  const Complex* tw = twiddles();
  double moment = 0, mass = 0;
  for (int k = 0; k <= HALF; ++k) {
    Complex f = 0;
    // Since BINS is a power of two, the mask gives k * n mod 256 without a division: k = 3, n =
    // 100 gives 300 & 255 = 44.
    for (int n = 0; n < BINS; ++n) f += h[n] * tw[(k * n) & (BINS - 1)];
    const double a = std::abs(f);
    moment += k * a;
    mass += a;
  }
  // Mass is zero only when every magnitude is zero, as for an empty histogram; 0 is returned then
  // instead of dividing.
  return mass == 0 ? 0 : moment / mass;
}

// The same in two dimensions, frequencies (k, l) weighted by k + l; h is
// 256 x 256, row u for the first sample of a pair.
double centreofmass2(const std::vector<double>& h) {
  const Complex* tw = twiddles();
  // Along the second sample, row by row, for the rows that hold pairs.
  std::vector<int> used;
  std::vector<Complex> rows;
  for (int u = 0; u < BINS; ++u) {
    const double* h_u = &h[static_cast<size_t>(u) * BINS];
    // An all-zero row adds nothing to any frequency, so it is skipped, and used keeps the indices
    // of the rows that remain.
    if (std::all_of(h_u, h_u + BINS, [](double c) { return c == 0; })) continue;
    used.push_back(u);
    rows.resize(rows.size() + HALF + 1);
    Complex* r = &rows[rows.size() - (HALF + 1)];
    for (int v = 0; v < BINS; ++v) {
      if (h_u[v] == 0) continue;
      for (int l = 0; l <= HALF; ++l) r[l] += h_u[v] * tw[(l * v) & (BINS - 1)];
    }
  }
  double moment = 0, mass = 0;
  for (int k = 0; k <= HALF; ++k) {
    for (int l = 0; l <= HALF; ++l) {
      Complex f = 0;
      // The second pass runs along the first sample, turning each kept row's transform by that
      // row's index u.
      for (size_t i = 0; i < used.size(); ++i) f += rows[i * (HALF + 1) + l] * tw[(k * used[i]) & (BINS - 1)];
      const double a = std::abs(f);
      moment += (k + l) * a;
      mass += a;
    }
  }
  return mass == 0 ? 0 : moment / mass;
}

// Adjacency histogram of channel k of s.
std::vector<double> adjacency(const Samples& s, int k) {
  std::vector<double> h(static_cast<size_t>(BINS) * BINS);
  for (uint32_t y = 0; y < s.height; ++y) {
    const uint8_t* row = samplerow(s, y) + k;
    for (uint32_t x = 0; x + 1 < s.width; ++x) {
      // The bin index is first value * 256 + second value, so row u holds the pairs whose left
      // sample is u.
      h[static_cast<size_t>(row[static_cast<ptrdiff_t>(x) * s.step]) * BINS + row[static_cast<ptrdiff_t>(x + 1) * s.step]] += 1;
    }
  }
  return h;
}

}  // namespace

double hcfcom(const Samples& s) {
  if (s.channels <= 0) return 0;
  double sum = 0;
  for (int k = 0; k < s.channels; ++k) {
    double h[BINS] = {};
    for (uint32_t y = 0; y < s.height; ++y) {
      const uint8_t* row = samplerow(s, y) + k;
      for (uint32_t x = 0; x < s.width; ++x) h[row[static_cast<ptrdiff_t>(x) * s.step]] += 1;
    }
    sum += centreofmass(h);
  }
  return sum / s.channels;
}

double adjhcfscore(const Samples& s) {
  // Width 4 makes the half-size copy at least two samples wide, so it still has adjacent pairs.
  if (s.width < 4 || s.height < 2 || s.channels <= 0) return 0;
  const uint32_t hw = s.width / 2, hh = s.height / 2;
  std::vector<uint8_t> half(static_cast<size_t>(hw) * hh);
  double sum = 0;
  for (int k = 0; k < s.channels; ++k) {
    for (uint32_t y = 0; y < hh; ++y) {
      const uint8_t* a = samplerow(s, 2 * y) + k;
      const uint8_t* b = samplerow(s, 2 * y + 1) + k;
      for (uint32_t x = 0; x < hw; ++x) {
        const ptrdiff_t l = static_cast<ptrdiff_t>(2 * x) * s.step, r = l + s.step;
        // Integer division truncates, so samples 1, 2, 2, 2 average to 1.
        half[static_cast<size_t>(y) * hw + x] = static_cast<uint8_t>((a[l] + a[r] + b[l] + b[r]) / 4);
      }
    }
    Samples h;
    h.data = half.data();
    h.width = hw;
    h.height = hh;
    h.stride = hw;
    const double whole = centreofmass2(adjacency(s, k));
    const double calibration = centreofmass2(adjacency(h, 0));
    // A channel whose original score is zero adds 0, not a division by zero.
    sum += whole == 0 ? 0 : calibration / whole;
  }
  return sum / s.channels;
}
