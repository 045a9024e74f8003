// The detectors on a synthetic photo-like picture (smooth shapes, sensor
// noise) with messages of known size hidden by low-bit replacement and by
// ±1 changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "detect/detect.h"

namespace {

struct Picture {
  std::vector<uint8_t> data;
  uint32_t width = 0, height = 0;
  int channels = 1;
  Samples samples() const { return packedsamples(data.data(), width, height, channels, channels); }
};

// Two discs and a band on a wavy background, each a gentle gradient, with
// Gaussian noise of standard deviation 0.7 (a photograph's smooth areas
// at this size), kept clear of 0 and 255.
Picture photolike(uint32_t width, uint32_t height, int channels) {
  Picture p;
  p.width = width;
  p.height = height;
  p.channels = channels;
  p.data.resize(static_cast<size_t>(width) * height * channels);
  std::mt19937 rng(12345);
  std::normal_distribution<double> noise(0.0, 0.7);
  size_t i = 0;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const double fx = x / static_cast<double>(width), fy = y / static_cast<double>(height);
      const double r1 = (fx - 0.3) * (fx - 0.3) + (fy - 0.5) * (fy - 0.5);
      const double r2 = (fx - 0.7) * (fx - 0.7) + (fy - 0.3) * (fy - 0.3);
      for (int k = 0; k < channels; ++k) {
        double v;
        if (r1 < 0.04) {
          v = 180 - 100 * r1 + 20 * k;
        } else if (r2 < 0.02) {
          v = 60 + 200 * r2 + 15 * k;
        } else if (fy > 0.75) {
          v = 110 + 30 * fx - 10 * k;
        } else {
          v = 120 + 30 * fx + 20 * k * fy + 30 * std::sin(6.0 * fx + 2 * k) * std::cos(4.0 * fy);
        }
        v += noise(rng);
        p.data[i++] = static_cast<uint8_t>(std::lround(std::clamp(v, 5.0, 250.0)));
      }
    }
  }
  return p;
}

enum class Change { replace, plusminus };

// Hides random bits in exactly payload * samples samples chosen at random.
Picture embed(const Picture& cover, double payload, Change how, uint32_t seed) {
  Picture p = cover;
  std::mt19937 rng(seed);
  std::vector<uint32_t> order(p.data.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  const size_t carriers = static_cast<size_t>(std::lround(payload * static_cast<double>(order.size())));
  for (size_t i = 0; i < carriers; ++i) {
    std::swap(order[i], order[i + rng() % (order.size() - i)]);
    uint8_t& b = p.data[order[i]];
    const unsigned bit = rng() & 1;
    if (how == Change::replace) {
      b = static_cast<uint8_t>((b & ~1u) | bit);
    } else if ((b & 1u) != bit) {
      b = static_cast<uint8_t>(b == 0 ? 1 : b == 255 ? 254 : (rng() & 1) != 0 ? b + 1 : b - 1);
    }
  }
  return p;
}

struct Estimates {
  double ws, wsbc, spa, rs;
};

Estimates estimate(const Picture& p) {
  const Samples s = p.samples();
  return {wsestimate(s, false), wsestimate(s, true), spaestimate(s), rsestimate(s)};
}

class DetectOnPicture : public ::testing::TestWithParam<int> {};

TEST_P(DetectOnPicture, ReplacementRateFoundWithin002) {
  const Picture cover = photolike(480, 360, GetParam());
  for (double rate : {0.0, 0.1, 0.4}) {
    const Estimates e = estimate(embed(cover, rate, Change::replace, 7));
    SCOPED_TRACE(rate);
    EXPECT_NEAR(e.ws, rate, 0.02);
    EXPECT_NEAR(e.wsbc, rate, 0.02);
    EXPECT_NEAR(e.spa, rate, 0.02);
    // RS's curve model drifts at large payloads: it overestimates 0.4 by
    // 0.012 to 0.024 here, depending on the message.
    EXPECT_NEAR(e.rs, rate, rate < 0.2 ? 0.02 : 0.03);
  }
}

// ±1 changes flip the low bit as often as replacement does, but up or down
// at random, which the replacement estimators cannot tell from noise; the
// histogram's characteristic function sees the histogram smoothed.
TEST_P(DetectOnPicture, PlusMinusOneUnseenByReplacementEstimatorsSeenByHcf) {
  const Picture cover = photolike(480, 360, GetParam());
  const Samples c = cover.samples();
  for (double rate : {0.1, 0.4}) {
    const Picture stego = embed(cover, rate, Change::plusminus, 9);
    const Estimates e = estimate(stego);
    SCOPED_TRACE(rate);
    EXPECT_NEAR(e.ws, 0, 0.02);
    EXPECT_NEAR(e.wsbc, 0, 0.02);
    EXPECT_NEAR(e.spa, 0, 0.02);
    EXPECT_NEAR(e.rs, 0, 0.02);
    EXPECT_LT(hcfcom(stego.samples()), hcfcom(c));
  }
}

TEST_P(DetectOnPicture, ChiSquareSeesFullReplacementOnly) {
  const Picture cover = photolike(480, 360, GetParam());
  EXPECT_LT(chisquarescore(cover.samples()), 0.05);
  EXPECT_GT(chisquarescore(embed(cover, 1.0, Change::replace, 3).samples()), 0.3);
  EXPECT_LT(chisquarescore(embed(cover, 1.0, Change::plusminus, 3).samples()), 0.05);
}

INSTANTIATE_TEST_SUITE_P(GreyAndColour, DetectOnPicture, ::testing::Values(1, 3));

// A bottom-up picture with a fourth, unanalysed byte per pixel reads as the
// same samples top-down without it.
TEST(Detect, LayoutDoesNotChangeEstimates) {
  const Picture p = embed(photolike(64, 48, 3), 0.3, Change::replace, 5);
  std::vector<uint8_t> flipped(static_cast<size_t>(64) * 48 * 4, 0xEE);
  for (uint32_t y = 0; y < 48; ++y) {
    for (uint32_t x = 0; x < 64; ++x) {
      for (int k = 0; k < 3; ++k) flipped[((47 - y) * 64 + x) * 4 + k] = p.data[(y * 64 + x) * 3 + k];
    }
  }
  Samples s;
  s.data = flipped.data() + static_cast<size_t>(47) * 64 * 4;
  s.width = 64;
  s.height = 48;
  s.stride = -64 * 4;
  s.step = 4;
  s.channels = 3;
  const Samples plain = p.samples();
  EXPECT_EQ(wsestimate(s, true), wsestimate(plain, true));
  EXPECT_EQ(spaestimate(s), spaestimate(plain));
  EXPECT_EQ(rsestimate(s), rsestimate(plain));
  EXPECT_EQ(chisquarescore(s), chisquarescore(plain));
  EXPECT_EQ(hcfcom(s), hcfcom(plain));
  EXPECT_EQ(adjhcfscore(s), adjhcfscore(plain));
}

TEST(Detect, TinyPicturesGiveZero) {
  const uint8_t px[4] = {1, 2, 3, 4};
  Samples s;
  s.data = px;
  s.width = 2;
  s.height = 2;
  s.stride = 2;
  EXPECT_EQ(wsestimate(s, true), 0);
  EXPECT_EQ(rsestimate(s), 0);
  EXPECT_EQ(adjhcfscore(s), 0);
  s.width = 0;
  EXPECT_EQ(spaestimate(s), 0);
  EXPECT_EQ(chisquarescore(s), 0);
}

TEST(Detect, PcxTellCountsEqualAdjacentLiterals) {
  // 5 5 | run | 5 7 7 7 | run | 9: the run between the 5s breaks them apart.
  const int steps[] = {5, 5, PCX_RUN, 5, 7, 7, 7, PCX_RUN, 9};
  PcxTell t;
  for (int s : steps) pcxtellstep(&t, s);
  EXPECT_EQ(t.literals, 7u);
  EXPECT_EQ(t.equal, 3u);
}

TEST(Detect, SpreadCountsChangesAndTenths) {
  // 20 pixels of 3 samples: 60 samples, tenths of 6.
  std::vector<uint8_t> cover(60, 100);
  std::vector<uint8_t> stego = cover;
  stego[0] = 101;   // tenth 0
  stego[5] = 99;    // tenth 0
  stego[59] = 101;  // tenth 9
  stego[31] = 101;  // tenth 5
  Samples a;
  a.data = cover.data();
  a.width = 5;
  a.height = 4;
  a.stride = 15;
  a.step = 3;
  a.channels = 3;
  Samples b = a;
  b.data = stego.data();
  const Spread s = changespread(a, b);
  EXPECT_EQ(s.samples, 60u);
  EXPECT_EQ(s.changed, 4u);
  EXPECT_EQ(s.tenths, 3);
  b.width = 4;
  EXPECT_EQ(changespread(a, b).samples, 0u);
}

}  // namespace
