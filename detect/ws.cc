#include "detect/detect.h"

double wsestimate(const Samples& s, bool biascorrected) {
  if (s.width < 3 || s.height < 3) return 0;
  const ptrdiff_t st = s.step;
  double weights = 0;   // sum of w
  double residual = 0;  // sum of w (s - flipped s)(s - prediction)
  double bias = 0;      // sum of w d F(d), d = flipped s - s
  for (int k = 0; k < s.channels; ++k) {
    for (uint32_t y = 1; y + 1 < s.height; ++y) {
      const uint8_t* up = samplerow(s, y - 1) + k;
      const uint8_t* mid = samplerow(s, y) + k;
      const uint8_t* down = samplerow(s, y + 1) + k;
      for (uint32_t x = 1; x + 1 < s.width; ++x) {
        const ptrdiff_t at = static_cast<ptrdiff_t>(x) * st;
        const int n = up[at], so = down[at], w = mid[at - st], e = mid[at + st];
        const int nw = up[at - st], ne = up[at + st], sw = down[at - st], se = down[at + st];
        const int cross = n + so + w + e;
        const int diag = nw + ne + sw + se;
        const int sum = cross + diag;
        const int squares = n * n + so * so + w * w + e * e + nw * nw + ne * ne + sw * sw + se * se;
        // Variance of the eight neighbours, times 64 to stay in integers.
        const double variance = static_cast<double>(8 * squares - sum * sum) / 64.0;
        const double weight = 1.0 / (5.0 + variance);
        const int v = mid[at];
        // s - flipped s is +1 for odd samples, -1 for even ones.
        const int sign = (v & 1) != 0 ? 1 : -1;
        // Prediction times 4: 2 * cross - diag.
        weights += weight;
        residual += weight * sign * (4 * v - (2 * cross - diag));
        if (biascorrected) {
          const auto d = [](int b) { return (b & 1) != 0 ? -1 : 1; };
          const int fd = 2 * (d(n) + d(so) + d(w) + d(e)) - (d(nw) + d(ne) + d(sw) + d(se));
          bias += weight * -sign * fd;
        }
      }
    }
  }
  if (weights == 0) return 0;
  const double p = 2.0 * residual / (4.0 * weights);
  if (!biascorrected) return p;
  return p - p * bias / (4.0 * weights);
}
