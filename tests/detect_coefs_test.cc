// The JPEG coefficient detectors on synthetic coefficients: every AC mode
// drawn from a discrete Laplacian whose spread falls with frequency, as a
// photograph's do, and changed by the change rule at a known share of the
// carriers. A second draw from the same model stands for a perfect
// calibration.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "detect/detect.h"

namespace {

// spread: the mean magnitude of the lowest modes, about.
std::vector<int16_t> laplacian(size_t blocks, uint32_t seed, double spread = 4) {
  std::mt19937 rng(seed);
  std::vector<std::exponential_distribution<double>> mode;
  for (int k = 0; k < 64; ++k) mode.emplace_back(1 / spread + 0.2 * (k / 8 + k % 8));
  std::vector<int16_t> c(blocks * 64);
  for (size_t b = 0; b < blocks; ++b) {
    c[b * 64] = static_cast<int16_t>(rng() % 200);
    for (int k = 1; k < 64; ++k) {
      const auto m = static_cast<int16_t>(mode[k](rng));
      c[b * 64 + k] = (rng() & 1) != 0 ? m : static_cast<int16_t>(-m);
    }
  }
  return c;
}

// Every carrier changes with probability share: its magnitude one up or
// down at random, from 2 always up.
std::vector<int16_t> change(std::vector<int16_t> c, double share, uint32_t seed) {
  std::mt19937 rng(seed);
  std::bernoulli_distribution pick(share);
  for (size_t i = 0; i < c.size(); ++i) {
    const int m = std::abs(c[i]);
    if (i % 64 == 0 || m < 2 || !pick(rng)) continue;
    const int n = m == 2 || (rng() & 1) != 0 ? m + 1 : m - 1;
    c[i] = static_cast<int16_t>(c[i] < 0 ? -n : n);
  }
  return c;
}

CoefPlane plane(const std::vector<int16_t>& c) { return {c.data(), c.size() / 64}; }

TEST(DetectCoefs, ChangeEstimateFindsTheShareChanged) {
  const std::vector<int16_t> cover = laplacian(20000, 1);
  // Fewer blocks, as a cropped calibration has.
  const std::vector<int16_t> calibrated = laplacian(19500, 2);
  const CoefPlane c = plane(calibrated);
  for (double share : {0.0, 0.02, 0.2}) {
    const std::vector<int16_t> stego = change(cover, share, 3);
    const CoefPlane s = plane(stego);
    SCOPED_TRACE(share);
    EXPECT_NEAR(coefchangeestimate(&s, &c, 1), share, 0.008);
  }
}

// Each component against its own calibration, at its own block count: a
// colour picture's chroma is smaller and flatter than its luma.
TEST(DetectCoefs, ChangeEstimateOverComponents) {
  const std::vector<int16_t> luma = change(laplacian(8000, 4), 0.1, 5);
  const std::vector<int16_t> chroma = change(laplacian(2000, 6, 1.5), 0.1, 7);
  const std::vector<int16_t> lumacal = laplacian(7800, 8), chromacal = laplacian(1900, 9, 1.5);
  const CoefPlane s[2] = {plane(luma), plane(chroma)};
  const CoefPlane c[2] = {plane(lumacal), plane(chromacal)};
  EXPECT_NEAR(coefchangeestimate(s, c, 2), 0.1, 0.012);
}

TEST(DetectCoefs, ScoresGrowWithChanges) {
  const std::vector<int16_t> cover = laplacian(4000, 11);
  const CoefPlane c = plane(cover);
  double ratio = coefratioscore(&c, 1), pairs = coefpairscore(&c, 1), hist = coefhistdistance(&c, &c, 1);
  EXPECT_EQ(hist, 0);
  for (double share : {0.02, 0.1, 0.3}) {
    const std::vector<int16_t> stego = change(cover, share, 12);
    const CoefPlane s = plane(stego);
    SCOPED_TRACE(share);
    EXPECT_GT(coefratioscore(&s, 1), ratio);
    EXPECT_GT(coefpairscore(&s, 1), pairs);
    EXPECT_GT(coefhistdistance(&s, &c, 1), hist);
    ratio = coefratioscore(&s, 1);
    pairs = coefpairscore(&s, 1);
    hist = coefhistdistance(&s, &c, 1);
  }
}

TEST(DetectCoefs, NothingToCountGivesZero) {
  const std::vector<int16_t> zeros(64 * 10, 0);
  const CoefPlane z = plane(zeros), none{};
  for (const CoefPlane& p : {z, none}) {
    EXPECT_EQ(coefratioscore(&p, 1), 0);
    EXPECT_EQ(coefpairscore(&p, 1), 0);
    EXPECT_EQ(coefchangeestimate(&p, &p, 1), 0);
    EXPECT_EQ(coefhistdistance(&p, &none, 1), 0);
  }
}

TEST(DetectCoefs, BlockinessIsTheMeanStepAcrossTheGrid) {
  // 17 x 16, two channels: channel 0 steps by 10 from column 8 on, channel
  // 1 by 4 from row 8 on; steps inside blocks do not count.
  std::vector<uint8_t> px(17 * 16 * 2);
  for (uint32_t y = 0; y < 16; ++y) {
    for (uint32_t x = 0; x < 17; ++x) {
      px[(y * 17 + x) * 2] = static_cast<uint8_t>((x >= 8 ? 10 : 0) + (x == 3 ? 50 : 0));
      px[(y * 17 + x) * 2 + 1] = static_cast<uint8_t>(y >= 8 ? 4 : 0);
    }
  }
  Samples s = packedsamples(px.data(), 17, 16, 2, 2);
  // Per channel 16 + 16 pairs across columns 7|8 and 15|16, 17 across rows 7|8.
  EXPECT_DOUBLE_EQ(blockiness(s), (16 * 10 + 17 * 4) / (2.0 * (32 + 17)));
  s.width = 8;
  s.height = 8;
  EXPECT_EQ(blockiness(s), 0);
}

}  // namespace
