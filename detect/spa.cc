#include <algorithm>
#include <cmath>
#include <vector>

#include "detect/detect.h"

namespace {

// Counts of one trace set: pairs (u, v) with v/2 - u/2 = m (low bits
// dropped), by the parities of u and v.
struct TraceSet {
  double same = 0;     // both even or both odd: v - u = 2m
  double evenodd = 0;  // v - u = 2m + 1
  double oddeven = 0;  // v - u = 2m - 1
};

constexpr int SETS = 255;  // m = -127 .. 127, at m + 127

inline void countpair(TraceSet* sets, int u, int v) {
  TraceSet& t = sets[(v >> 1) - (u >> 1) + 127];
  const int pu = u & 1, pv = v & 1;
  if (pu == pv) {
    t.same += 1;
  } else if (pu == 0) {
    t.evenodd += 1;
  } else {
    t.oddeven += 1;
  }
}

}  // namespace

double spaestimate(const Samples& s) {
  TraceSet sets[SETS] = {};
  const ptrdiff_t st = s.step;
  for (int k = 0; k < s.channels; ++k) {
    for (uint32_t y = 0; y < s.height; ++y) {
      const uint8_t* row = samplerow(s, y) + k;
      const uint8_t* below = y + 1 < s.height ? samplerow(s, y + 1) + k : nullptr;
      for (uint32_t x = 0; x < s.width; ++x) {
        const int u = row[x * st];
        if (x + 1 < s.width) countpair(sets, u, row[(x + 1) * st]);
        if (below != nullptr) countpair(sets, u, below[x * st]);
      }
    }
  }
  // Each sample's low bit flips with probability q = p / 2. In the cover,
  // pairs with v - u = 2m + 1 are even-first in set m and odd-first in set
  // m + 1, equally often. Writing what the stego shows, for sets m and
  // m + 1: A = evenodd(m) - oddeven(m + 1), B = the difference of their
  // sizes, D = that of (same - odd difference); the cover assumption gives
  //   2A - qB - qD / (1 - 2q) = 0
  // per pair of sets. They are solved together for the q in [-0.25, 0.45]
  // that makes the sum of their squares least.
  std::vector<double> as, bs, ds;
  for (int i = 0; i + 1 < SETS; ++i) {
    const TraceSet& t0 = sets[i];
    const TraceSet& t1 = sets[i + 1];
    const double n0 = t0.same + t0.evenodd + t0.oddeven;
    const double n1 = t1.same + t1.evenodd + t1.oddeven;
    if (n0 == 0 && n1 == 0) continue;
    as.push_back(2 * (t0.evenodd - t1.oddeven));
    bs.push_back(n0 - n1);
    ds.push_back((t0.same - t0.evenodd - t0.oddeven) - (t1.same - t1.evenodd - t1.oddeven));
  }
  if (as.empty()) return 0;
  const auto g = [&](double q) {
    const double r = q / (1 - 2 * q);
    double sum = 0;
    for (size_t i = 0; i < as.size(); ++i) {
      const double f = as[i] - q * bs[i] - r * ds[i];
      sum += f * f;
    }
    return sum;
  };
  // A grid in steps of 0.005, then golden-section search around the best
  // point.
  double best = -0.25;
  double bestg = g(best);
  for (int i = -49; i <= 90; ++i) {
    const double q = i / 200.0;
    const double v = g(q);
    if (v < bestg) {
      best = q;
      bestg = v;
    }
  }
  double lo = std::max(-0.25, best - 0.005), hi = std::min(0.45, best + 0.005);
  const double r = (std::sqrt(5.0) - 1) / 2;
  for (int i = 0; i < 40; ++i) {
    const double m1 = hi - r * (hi - lo), m2 = lo + r * (hi - lo);
    if (g(m1) < g(m2)) {
      hi = m2;
    } else {
      lo = m1;
    }
  }
  return lo + hi;  // p = 2q
}
