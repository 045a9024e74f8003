#include <cmath>
#include <cstdlib>

#include "detect/detect.h"

namespace {

// Regular minus singular groups, as fractions of all groups, for one
// picture: under the flip (negative false) or the shifted flip.
struct Counts {
  double rm = 0, sm = 0, rn = 0, sn = 0;
};

inline int roughness(int a, int b, int c, int d) { return std::abs(b - a) + std::abs(c - b) + std::abs(d - c); }
inline int flip(int v) { return v ^ 1; }
inline int shiftedflip(int v) { return ((v + 1) ^ 1) - 1; }

inline void classify(Counts* c, int a, int b, int e, int d) {
  const int f = roughness(a, b, e, d);
  const int fm = roughness(a, flip(b), flip(e), d);
  const int fn = roughness(a, shiftedflip(b), shiftedflip(e), d);
  c->rm += fm > f;
  c->sm += fm < f;
  c->rn += fn > f;
  c->sn += fn < f;
}

}  // namespace

double rsestimate(const Samples& s) {
  if (s.width < 4) return 0;
  Counts c;        // the picture
  Counts flipped;  // the picture with every low bit flipped
  double groups = 0;
  const ptrdiff_t st = s.step;
  for (int k = 0; k < s.channels; ++k) {
    for (uint32_t y = 0; y < s.height; ++y) {
      const uint8_t* row = samplerow(s, y) + k;
      for (uint32_t x = 0; x + 4 <= s.width; x += 4) {
        const uint8_t* g = row + x * st;
        const int a = g[0], b = g[st], e = g[2 * st], d = g[3 * st];
        classify(&c, a, b, e, d);
        classify(&flipped, a ^ 1, b ^ 1, e ^ 1, d ^ 1);
        groups += 1;
      }
    }
  }
  if (groups == 0) return 0;
  const double d0 = (c.rm - c.sm) / groups;
  const double d1 = (flipped.rm - flipped.sm) / groups;
  const double n0 = (c.rn - c.sn) / groups;
  const double n1 = (flipped.rn - flipped.sn) / groups;
  // The published equation in x, the payload's place on the curves:
  //   2 (d1 + d0) x^2 + (n0 - n1 - d1 - 3 d0) x + d0 - n0 = 0,
  // its root of least magnitude, and p = x / (x - 1/2).
  const double a = 2 * (d1 + d0), b = n0 - n1 - d1 - 3 * d0, cc = d0 - n0;
  double x;
  if (a == 0) {
    if (b == 0) return 0;
    x = -cc / b;
  } else {
    const double disc = b * b - 4 * a * cc;
    if (disc < 0) {
      x = -b / (2 * a);
    } else {
      const double r1 = (-b + std::sqrt(disc)) / (2 * a);
      const double r2 = (-b - std::sqrt(disc)) / (2 * a);
      x = std::fabs(r1) < std::fabs(r2) ? r1 : r2;
    }
  }
  if (x == 0.5) return 1;
  return x / (x - 0.5);
}
