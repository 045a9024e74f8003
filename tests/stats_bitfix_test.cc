// The statistical bit fix (-b): hand-worked windows with a scripted
// generator, decryption of files made with it, and what it does to the
// balance of ones and zeros over a large file.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "engine/bitfix.h"
#include "tests/tolvane_testutil.h"

namespace {

// Hands out the scripted values in order; past the end it counts the
// overrun and gives 0.
struct Script {
  std::vector<int> values;
  size_t next = 0;
  size_t overrun = 0;
};

int scripted(void* ctx) {
  auto* s = static_cast<Script*>(ctx);
  if (s->next == s->values.size()) {
    ++s->overrun;
    return 0;
  }
  return s->values[s->next++];
}

struct FixCase {
  const char* name;
  int maxchnl;
  int pos[8];
  int mask[8];
  std::vector<uint8_t> noise;
  uint8_t data;  // the scrambled byte the channels carry
  std::vector<int> draws;
  std::vector<uint8_t> fixed;  // the window after the fix
  size_t used;                 // draws taken
};

void PrintTo(const FixCase& c, std::ostream* os) { *os << c.name; }

constexpr int kBits[8] = {1, 2, 4, 8, 16, 32, 64, 128};
constexpr int kPairs[8] = {0, 1, 2, 3, 0, 1, 2, 3};

// Draws that every candidate rejects, as many as 100 tries take.
std::vector<int> rejected(int searches) {
  std::vector<int> v;
  for (int i = 0; i < 200 * searches; ++i) v.push_back((i * 7919) & 0x7FFF);
  return v;
}

const FixCase kCases[] = {
    // A one-byte window has no position before its last: nothing is
    // examined and nothing drawn, though every data bit changed.
    {"OneByteWindow", 0, {0, 0, 0, 0, 0, 0, 0, 0}, {1, 2, 4, 8, 16, 32, 64, 128}, {0x00}, 0xFF, {}, {0xFF}, 0},
    // Data bits equal to the noise: nothing to compensate.
    {"DataEqualsNoise", 3, {0, 0, 1, 1, 2, 2, 3, 3}, {1, 2, 4, 8, 16, 32, 64, 128}, {0x5A, 0x3C, 0x99, 0x01},
     (0x5A & 0x03) | (0x3C & 0x0C) | (0x99 & 0x30) | (0x01 & 0xC0), {}, {0x5A, 0x3C, 0x99, 0x01}, 0},
    // Two bytes, all data bits in byte 0 and all changed. Same-plane
    // compensations land in byte 1 where its bit differs; the other four
    // fall to the random tries, whose candidates are all at position 0,
    // where every bit carries data: 100 tries each, then nothing.
    {"TwoBytesAllChanged", 1, {0, 0, 0, 0, 0, 0, 0, 0}, {1, 2, 4, 8, 16, 32, 64, 128}, {0x0F, 0xAA}, 0xF0,
     rejected(4), {0xF0, 0x0F}, 800},
    // Every data bit in byte 1 changed from 0 to 1: each is compensated in
    // the same plane of the last byte, which is not itself examined.
    {"LastByteTakesCompensations", 2, {1, 1, 1, 1, 1, 1, 1, 1}, {1, 2, 4, 8, 16, 32, 64, 128}, {0x00, 0x00, 0xFF}, 0xFF,
     {}, {0x00, 0xFF, 0x00}, 0},
    // Data bits in the last byte are not examined, so they get no
    // compensation, though byte 1 could give it.
    {"LastByteNotExamined", 2, {2, 2, 2, 2, 2, 2, 2, 2}, {1, 2, 4, 8, 16, 32, 64, 128}, {0x00, 0xFF, 0x00}, 0xFF, {},
     {0x00, 0xFF, 0xFF}, 0},
    // The scan's first free bit with the other value is at position 0: the
    // result is dropped and nothing is drawn.
    {"ScanResultAtZeroDropped", 2, {1, 1, 1, 1, 1, 1, 1, 1}, {1, 2, 4, 8, 16, 32, 64, 128}, {0xFF, 0x00, 0x00}, 0x01, {},
     {0xFF, 0x01, 0x00}, 0},
    // The scan fails; the first random candidate carries data (position 1),
    // the second is free at position 0 with the opposite noise: accepted
    // by the search, dropped by the fix.
    {"RandomResultAtZeroDropped", 2, {1, 1, 1, 1, 1, 1, 1, 1}, {1, 2, 4, 8, 16, 32, 64, 128}, {0x02, 0x00, 0x00}, 0x01,
     {0, 1, 1, 0}, {0x02, 0x01, 0x00}, 4},
    // The scan fails; a random candidate (mask from the low three bits,
    // position modulo maxchnl) is accepted at position 2 and takes the
    // changed bit's noise value. When the scan reaches position 2 that
    // compensation is a changed bit itself; its own compensation is found
    // at position 0 and dropped.
    {"RandomCandidateAccepted", 3, {1, 1, 1, 1, 1, 1, 1, 1}, {1, 2, 4, 8, 16, 32, 64, 128}, {0x00, 0x00, 0x04, 0x00},
     0x01, {0x7FFA, 32765}, {0x00, 0x01, 0x00, 0x00}, 2},
    // Channels over four positions, every data bit changed. Compensations
    // made for position 0 in byte 1 are changed bits again when the scan
    // reaches byte 1 and are set back; several results at position 0 are
    // dropped.
    {"SpreadChannelsAllChanged", 4, {0, 1, 2, 3, 0, 1, 2, 3}, {1, 2, 4, 8, 16, 32, 64, 128},
     {0x00, 0xFF, 0x00, 0xFF, 0x55}, 0x55, {}, {0x11, 0x99, 0x44, 0x77, 0x55}, 0},
};

class BitfixWindow : public ::testing::TestWithParam<FixCase> {};

TEST_P(BitfixWindow, MatchesHandWorkedResult) {
  const FixCase& c = GetParam();
  CipherState cs{};
  cs.limitchnl = 31;
  cs.maxchnl = static_cast<int16_t>(c.maxchnl);
  for (int k = 0; k < 8; ++k) {
    cs.chnlpos[k] = static_cast<int16_t>(c.pos[k]);
    cs.chnlmask[k] = static_cast<int16_t>(c.mask[k]);
  }
  for (size_t i = 0; i < c.noise.size(); ++i) cs.noisecopy[i] = cs.window[i] = c.noise[i];
  for (int k = 0; k < 8; ++k) {
    uint8_t& b = cs.window[c.pos[k]];
    b = static_cast<uint8_t>((b & ~c.mask[k]) | (((c.data >> k) & 1) ? c.mask[k] : 0));
  }
  Script script{c.draws};
  bitfix(cs, Rand15{scripted, &script});

  EXPECT_EQ(std::vector<uint8_t>(cs.window, cs.window + c.maxchnl + 1), c.fixed);
  EXPECT_EQ(script.next, c.used);
  EXPECT_EQ(script.overrun, 0u);
  for (size_t i = 0; i < c.noise.size(); ++i) EXPECT_EQ(cs.noisecopy[i], c.noise[i]);
  // The data bits are what they were.
  for (int k = 0; k < 8; ++k) EXPECT_EQ((cs.window[c.pos[k]] & c.mask[k]) != 0, ((c.data >> k) & 1) != 0) << k;
}

INSTANTIATE_TEST_SUITE_P(Windows, BitfixWindow, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FixCase>& info) { return std::string(info.param.name); });

TEST(Bitfix, FindbitScansThePlaneThenTriesAtRandom) {
  CipherState cs{};
  cs.limitchnl = 31;
  cs.maxchnl = 3;
  for (int k = 0; k < 8; ++k) {
    cs.chnlpos[k] = static_cast<int16_t>(kPairs[k]);
    cs.chnlmask[k] = static_cast<int16_t>(kBits[k]);
  }
  const uint8_t bytes[4] = {0x00, 0x00, 0x01, 0x01};
  for (int i = 0; i < 4; ++i) cs.window[i] = bytes[i];
  const uint8_t noise[4] = {0x00, 0x00, 0x00, 0x80};
  for (int i = 0; i < 4; ++i) cs.noisecopy[i] = noise[i];
  BitPlanes bp;
  bitplanes(cs, bp);
  // Position 0 carries data in bits 1 and 16, position 1 in 2 and 32.
  EXPECT_TRUE(bitused(bp, 0, 1));
  EXPECT_TRUE(bitused(bp, 1, 32));
  EXPECT_FALSE(bitused(bp, 0, 2));
  EXPECT_FALSE(bitused(bp, 3, 1));

  int16_t mask = 0;
  int16_t pos = 0;
  Script none;
  // Plane 1 holding 0: position 0 carries data; 1 holds 0; 2 holds 1.
  findbit(cs, bp, Rand15{scripted, &none}, 0, 1, &mask, &pos);
  EXPECT_EQ(mask, 1);
  EXPECT_EQ(pos, 2);
  EXPECT_EQ(none.next + none.overrun, 0u);
  // Plane 4 has no free byte whose bit is 1, so the random tries follow.
  // They judge the noise as drawn: bit 1 of byte 2 is 1 in the window but
  // 0 in the noise. Positions are taken modulo maxchnl, so 3 gives 0, not
  // the last byte (whose noise bit 128 would do). The 98 tries left take
  // 0s: bit 1 of byte 0, which carries data.
  Script tries{{0, 2, 7, 3}};
  findbit(cs, bp, Rand15{scripted, &tries}, 0, 4, &mask, &pos);
  EXPECT_EQ(mask, -1);
  EXPECT_EQ(pos, -1);
  EXPECT_EQ(tries.next, 4u);
  EXPECT_EQ(tries.overrun, 196u);
  cs.noisecopy[2] = 0x80;
  Script found{{15, 32765}};  // mask 128, position 32765 % 3 = 2
  findbit(cs, bp, Rand15{scripted, &found}, 0, 4, &mask, &pos);
  EXPECT_EQ(mask, 128);
  EXPECT_EQ(pos, 2);
}

// The fix as plainly as it can be written, every channel compared at
// every step.
bool plainused(const CipherState& cs, int pos, int mask) {
  for (int k = 0; k < 8; ++k) {
    if (cs.chnlpos[k] == pos && cs.chnlmask[k] == mask) return true;
  }
  return false;
}

void plainfix(CipherState& cs, Rand15 rnd) {
  for (int si = 0; si < cs.maxchnl; ++si) {
    for (int bit = 1; bit <= 128; bit <<= 1) {
      const int ref = cs.noisecopy[si] & bit;
      if (ref == (cs.window[si] & bit)) continue;
      int mask = -1;
      int pos = -1;
      for (int i = 0; i <= cs.maxchnl && pos < 0; ++i) {
        if (!plainused(cs, i, bit) && (cs.window[i] & bit) != ref) {
          mask = bit;
          pos = i;
        }
      }
      for (int tries = 0; tries < 100 && pos < 0; ++tries) {
        const int m = 1 << (rnd.fn(rnd.ctx) & 7);
        const int p = rnd.fn(rnd.ctx) % cs.maxchnl;
        if (!plainused(cs, p, m) && ((cs.noisecopy[p] & m) != 0) != (ref != 0)) {
          mask = m;
          pos = p;
        }
      }
      if (pos > 0) {
        cs.window[pos] = static_cast<uint8_t>(cs.window[pos] & ~mask);
        if (ref != 0) cs.window[pos] = static_cast<uint8_t>(cs.window[pos] | mask);
      }
    }
  }
}

int lcg(void* ctx) {
  auto* x = static_cast<uint32_t*>(ctx);
  *x = *x * 1103515245u + 12345u;
  return static_cast<int>((*x >> 16) & 0x7FFF);
}

// Against the plain form over many windows of every size: channel tables
// with shared positions, noise that leans to 0 or 1 bits so that searches
// fail too, data bits equal to the noise or not.
TEST(Bitfix, SameAsThePlainFormOverManyWindows) {
  uint32_t x = 99;
  auto next = [&x] { return static_cast<uint32_t>(lcg(&x)); };
  for (int n = 0; n < 200000; ++n) {
    CipherState cs{};
    cs.limitchnl = 31;
    cs.maxchnl = static_cast<int16_t>(n % 32);
    int order[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    for (int k = 7; k > 0; --k) std::swap(order[k], order[next() % (k + 1)]);
    const int spread = 1 + static_cast<int>(next() % (cs.maxchnl + 1));
    for (int k = 0; k < 8; ++k) {
      cs.chnlmask[k] = static_cast<int16_t>(1 << order[k]);
      cs.chnlpos[k] = static_cast<int16_t>(next() % spread);
    }
    const int lean = n % 3;  // 0: even, 1: mostly 0 bits, 2: mostly 1 bits
    for (int i = 0; i <= cs.maxchnl; ++i) {
      uint32_t b = next() & 0xFF;
      if (lean == 1) b &= next() & next();
      if (lean == 2) b |= next() | next();
      cs.noisecopy[i] = cs.window[i] = static_cast<uint8_t>(b);
    }
    const unsigned data = (n % 5 == 0) ? 0 : next() & 0xFF;
    for (int k = 0; k < 8; ++k) {
      uint8_t& b = cs.window[cs.chnlpos[k]];
      b = static_cast<uint8_t>((b & ~cs.chnlmask[k]) | (((data >> k) & 1) ? cs.chnlmask[k] : 0));
    }
    CipherState plain = cs;
    uint32_t seed1 = next();
    uint32_t seed2 = seed1;
    bitfix(cs, Rand15{lcg, &seed1});
    plainfix(plain, Rand15{lcg, &seed2});
    ASSERT_EQ(std::vector<uint8_t>(cs.window, cs.window + 32), std::vector<uint8_t>(plain.window, plain.window + 32))
        << "window " << n;
    ASSERT_EQ(seed1, seed2) << "draws differ, window " << n;
  }
}

struct RoundCase {
  const char* name;
  std::vector<std::string> extra;
  bool noisefile;
};

void PrintTo(const RoundCase& c, std::ostream* os) { *os << c.name; }

class BitfixRoundTrip : public ::testing::TestWithParam<RoundCase> {};

// The fix never touches a data bit: what it encrypts decrypts.
TEST_P(BitfixRoundTrip, Decrypts) {
  const RoundCase& c = GetParam();
  TempDir dir;
  writefile(dir / "noise", pseudobytes(2000000, 9));
  Trip t{"password", c.extra, {"-b"}};
  if (c.noisefile) t.encrypt.push_back("-rf:noise");
  roundtrip(dir, pseudobytes(50000, 3) + std::string(5000, 'x'), t);
}

INSTANTIATE_TEST_SUITE_P(Runs, BitfixRoundTrip,
                         ::testing::Values(RoundCase{"InternalDefault", {}, false},
                                           RoundCase{"InternalNarrowest", {"-s2"}, false},
                                           RoundCase{"NoiseFileWidestNoHeader", {"-s31", "-n"}, true},
                                           RoundCase{"NoiseFileOldVersion", {"-o"}, true}),
                         [](const ::testing::TestParamInfo<RoundCase>& info) { return std::string(info.param.name); });

int64_t onebits(const std::string& bytes, size_t n) {
  int64_t ones = 0;
  for (size_t i = 0; i < n; ++i) ones += std::popcount(static_cast<unsigned char>(bytes[i]));
  return ones;
}

// Over a large file the fix brings the output's count of one bits back
// towards the noise's. The noise leans towards 0 bits (one bit in four is
// 1, as in the low bits of a dark picture), so placing data bits, which
// are evenly balanced, adds ones that the fix partly takes back. (With
// evenly balanced noise the changes cancel out by themselves, and what is
// left, with or without the fix, is chance.)
TEST(BitfixBalance, OutgoingOnesCloserToIncomingWithFix) {
  TempDir dir;
  std::string noise = pseudobytes(6000000, 21);
  const std::string other = pseudobytes(6000000, 22);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>(noise[i] & other[i]);
  writefile(dir / "noise", noise);
  writefile(dir / "plain", pseudobytes(1000000, 23));
  int64_t gap[2] = {};
  for (int fix = 0; fix < 2; ++fix) {
    std::vector<std::string> args = {"e", dir / "plain", dir / "out", "password", "-n", "-rf:" + (dir / "noise")};
    if (fix == 1) args.push_back("-b");
    const ProgResult r = runprog(tolvanepath(), args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string out = readfile(dir / "out");
    const int64_t in = onebits(noise, out.size());
    const int64_t written = onebits(out, out.size());
    gap[fix] = std::llabs(written - in);
    std::cout << (fix ? "with -b:    " : "without -b: ") << out.size() << " bytes, one bits in " << in << ", out "
              << written << ", difference " << written - in << "\n";
  }
  // Without the fix the output has about 2,000,000 one bits more than the
  // noise, with it about 1,360,000: far apart against chance variations of
  // a few thousand.
  EXPECT_LT(gap[1], gap[0]);
}

}  // namespace
