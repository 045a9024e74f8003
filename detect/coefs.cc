/*
 * Scores JPEG coefficients and decoded samples for the magnitude changes detect.h describes.
 * pooled sums one histogram of absolute AC values over every mode of a plane, for the ratio and
 * pair scores; bymode keeps one per mode, for the change estimate; both lump magnitudes from TOP
 * up into one bin. coefhistdistance counts signed low-mode values directly, and blockiness reads
 * pixels only. The calibrated scorers skip a component when either plane has no blocks.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include "detect/detect.h"

namespace {

// Magnitudes counted apart; larger ones are lumped in the last bin.
constexpr int TOP = 10;
using Magnitudes = std::array<double, TOP + 1>;

// Natural-order indices of the five lowest AC modes, in zigzag order.
constexpr int LOWMODES[5] = {1, 8, 16, 9, 2};

// Per mode (natural order; the DC's left empty).
std::array<Magnitudes, 64> bymode(const CoefPlane& p) {
  std::array<Magnitudes, 64> h{};
  const int16_t* c = p.coefs;
  for (size_t b = 0; b < p.blocks; ++b, c += 64) {
    // k starts at 1 so the DC is never counted; a value of -37 lands in bin TOP.
    for (int k = 1; k < 64; ++k) ++h[k][std::min(std::abs(static_cast<int>(c[k])), TOP)];
  }
  return h;
}

// Every AC mode of a plane together.
Magnitudes pooled(const CoefPlane& p) {
  Magnitudes h{};
  const int16_t* c = p.coefs;
  for (size_t b = 0; b < p.blocks; ++b, c += 64) {
    for (int k = 1; k < 64; ++k) ++h[std::min(std::abs(static_cast<int>(c[k])), TOP)];
  }
  return h;
}

}  // namespace

double coefratioscore(const CoefPlane* planes, int n) {
  double two = 0, three = 0;
  for (int i = 0; i < n; ++i) {
    const Magnitudes h = pooled(planes[i]);
    two += h[2];
    three += h[3];
  }
  return two == 0 ? 0 : three / two;
}

double coefpairscore(const CoefPlane* planes, int n) {
  double chi = 0, count = 0;
  for (int i = 0; i < n; ++i) {
    const Magnitudes h = pooled(planes[i]);
    // m takes 2, 4, 6 and 8, pairing bins up to 9; the lumped bin TOP never enters a pair.
    for (int m = 2; m + 1 < TOP; m += 2) {
      const double sum = h[m] + h[m + 1];
      if (sum < 10) continue;
      chi += (h[m] - h[m + 1]) * (h[m] - h[m + 1]) / sum;
      count += sum;
    }
  }
  // Dividing by the paired count keeps the figure independent of picture size.
  return count == 0 ? 0 : -chi / count;
}

double coefhistdistance(const CoefPlane* stego, const CoefPlane* calibrated, int n) {
  constexpr int SPAN = 3;
  double d = 0;
  for (int i = 0; i < n; ++i) {
    const CoefPlane& s = stego[i];
    const CoefPlane& c = calibrated[i];
    if (s.blocks == 0 || c.blocks == 0) continue;
    for (const int mode : LOWMODES) {
      double hs[2 * SPAN + 1] = {}, hc[2 * SPAN + 1] = {};
      for (size_t b = 0; b < s.blocks; ++b) {
        const int v = s.coefs[b * 64 + mode];
        if (v >= -SPAN && v <= SPAN) ++hs[v + SPAN];
      }
      for (size_t b = 0; b < c.blocks; ++b) {
        const int v = c.coefs[b * 64 + mode];
        if (v >= -SPAN && v <= SPAN) ++hc[v + SPAN];
      }
      for (int v = 0; v <= 2 * SPAN; ++v) {
        // Each histogram becomes a share of its own block count, so planes of 1000 and 990 blocks
        // compare fairly.
        d += std::abs(hs[v] / static_cast<double>(s.blocks) - hc[v] / static_cast<double>(c.blocks));
      }
    }
  }
  return d;
}

double coefchangeestimate(const CoefPlane* stego, const CoefPlane* calibrated, int n) {
  constexpr int LAST = 8;  // magnitudes 2 .. LAST fitted
  static_assert(LAST < TOP);
  double num = 0, den = 0;
  for (int i = 0; i < n; ++i) {
    const CoefPlane& s = stego[i];
    const CoefPlane& c = calibrated[i];
    if (s.blocks == 0 || c.blocks == 0) continue;
    // Brings the calibrated counts to the picture's block count before fitting, for example by
    // 1000 / 990.
    const double scale = static_cast<double>(s.blocks) / static_cast<double>(c.blocks);
    const std::array<Magnitudes, 64> stegoh = bymode(s);
    const std::array<Magnitudes, 64> calh = bymode(c);
    for (int mode = 1; mode < 64; ++mode) {
      const Magnitudes& hs = stegoh[mode];
      Magnitudes h = calh[mode];
      for (double& x : h) x *= scale;
      for (int m = 2; m <= LAST; ++m) {
        // The expected change per unit of q.
        double d = -h[m] + 0.5 * h[m + 1];
        // d follows the header's formulas for h'(m) in q: m = 3 gains all of h(2), since 2 only
        // moves up; h[m + 1] stays in range because LAST < TOP.
        if (m == 3) d += h[2];
        if (m >= 4) d += 0.5 * h[m - 1];
        // The +2 keeps a bin empty in both histograms from dividing by zero.
        const double w = 2 / (h[m] + hs[m] + 2);
        num += w * d * (hs[m] - h[m]);
        den += w * d * d;
      }
    }
  }
  return den == 0 ? 0 : num / den;
}

double blockiness(const Samples& s) {
  // Returns early only when both sides are at most 8; a 9 x 8 picture still has a column boundary.
  if (s.width <= 8 && s.height <= 8) return 0;
  double sum = 0;
  uint64_t count = 0;
  for (uint32_t y = 0; y < s.height; ++y) {
    const uint8_t* row = samplerow(s, y);
    const uint8_t* below = y % 8 == 7 && y + 1 < s.height ? samplerow(s, y + 1) : nullptr;
    for (uint32_t x = 0; x < s.width; ++x) {
      const ptrdiff_t at = static_cast<ptrdiff_t>(x) * s.step;
      for (int k = 0; k < s.channels; ++k) {
        if (x % 8 == 7 && x + 1 < s.width) {
          sum += std::abs(row[at + k] - row[at + s.step + k]);
          ++count;
        }
        if (below != nullptr) {
          sum += std::abs(row[at + k] - below[at + k]);
          ++count;
        }
      }
    }
  }
  return count == 0 ? 0 : sum / static_cast<double>(count);
}

