// The cipher engine's worked values and invariants.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "engine/cipher.h"

namespace {

CipherState makestate(const char* password, uint16_t limit = 5) {
  CipherState cs{};
  cs.limitchnl = limit;
  for (int k = 0; k < 8; ++k) cs.chnlmask[k] = static_cast<int16_t>(1 << k);
  snprintf(cs.password, sizeof cs.password, "%s", password);
  return cs;
}

uint8_t rotl(uint8_t b, int places) {
  places &= 7;
  return static_cast<uint8_t>((b << places) | (b >> ((8 - places) & 7)));
}

TEST(Rotations, PlacesFollowTheCountTable) {
  // count & 7 -> places rotated
  const int places[8] = {2, 3, 4, 5, 6, 7, 0, 1};
  const CipherState cs = makestate("abcde");
  for (int count : {0, 1, 2, 3, 4, 5, 6, 7, 8, 15, -1, -2, -8, 32767, -32768}) {
    const int p = places[count & 7];
    for (int b : {0x01, 0x81, 0xA5, 0x3C, 0xFF, 0x00}) {
      EXPECT_EQ(rotleft(cs, static_cast<uint8_t>(b), static_cast<int16_t>(count)), rotl(static_cast<uint8_t>(b), p))
          << "count " << count << " byte " << b;
      EXPECT_EQ(rotright(cs, static_cast<uint8_t>(b), static_cast<int16_t>(count)),
                rotl(static_cast<uint8_t>(b), 8 - p))
          << "count " << count << " byte " << b;
    }
  }
  EXPECT_EQ(rotleft(cs, 0x81, 0), 0x06);
  EXPECT_EQ(rotright(cs, 0x81, 0), 0x60);
}

TEST(Scramble, UndoesItselfForEveryByteAndKeyIndex) {
  for (const char* pw : {"abcde", "\x01\x02\x07\xff\x80zz", "passwordpasswordpassword"}) {
    const CipherState cs = makestate(pw);
    const uint16_t len = static_cast<uint16_t>(strlen(pw));
    for (uint16_t k = 0; k < len; ++k) {
      for (int x = 0; x < 256; ++x) {
        ASSERT_EQ(scramble(cs, scramble(cs, static_cast<uint8_t>(x), k), k), x);
      }
    }
  }
}

TEST(Scramble, ParityOfKeyIndexChangesTheKeystreamByTheParityConstants) {
  // Equal characters at an even and an odd index.
  const CipherState cs = makestate("QQxyz");
  EXPECT_EQ(scramble(cs, 0, 0) ^ scramble(cs, 0, 1), SCRAMBLE_ODD ^ SCRAMBLE_EVEN);
  // Low three bits 7: shift of 8, both shifted terms vanish.
  const CipherState seven = makestate("\x07\x07\x07\x07\x07");
  EXPECT_EQ(scramble(seven, 0, 0), 0x07 ^ SCRAMBLE_EVEN ^ SCRAMBLE_B1_SET);
}

TEST(WindowSum, WorkedValues) {
  const uint8_t a[3] = {0x10, 0x20, 0x30};
  EXPECT_EQ(windowsum(a, 2), 224);
  const uint8_t b[3] = {0x10, 0x03, 0xC8};
  EXPECT_EQ(windowsum(b, 2), -53);
  EXPECT_EQ(static_cast<uint8_t>(windowsum(b, 2)), 0xCB);
  EXPECT_EQ(windowsum(b, 0), 0);  // a one-byte window: no loop
}

// Every step of the sum, one after the other, in C's arithmetic.
int16_t stepbystepsum(const uint8_t* w, int maxchnl) {
  int16_t sum = 0;
  for (int i = 0; i < maxchnl; ++i) {
    const unsigned n = (static_cast<unsigned>(i) + w[i] * static_cast<unsigned>(i + 1) + 1) % 32;
    const uint32_t shifted = static_cast<uint32_t>(static_cast<uint16_t>(sum)) << n;
    sum = static_cast<int16_t>(static_cast<int16_t>(static_cast<uint16_t>(shifted ^ w[maxchnl - i])) % 255);
  }
  return sum;
}

// The sum may skip the steps that a later shift of 16 or more wipes out;
// every width, on windows with such shifts anywhere or nowhere.
TEST(WindowSum, EqualsTheStepByStepSumAtEveryWidth) {
  uint32_t seed = 17;
  for (int maxchnl = 0; maxchnl <= 31; ++maxchnl) {
    for (int k = 0; k < 3000; ++k) {
      uint8_t w[32];
      for (uint8_t& b : w) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 16);
      }
      // Some windows whose every shift is short: nothing to skip.
      if (k % 10 == 0) {
        for (int i = 0; i < maxchnl; ++i) {
          while ((i + w[i] * (i + 1) + 1) % 32 >= 16) ++w[i];
        }
      }
      ASSERT_EQ(windowsum(w, static_cast<int16_t>(maxchnl)), stepbystepsum(w, maxchnl)) << "maxchnl " << maxchnl;
    }
  }
}

struct ShuffleCase {
  unsigned rb0, rb1;
  int order[8];  // new mask k is old mask order[k]
};

TEST(MaskShuffle, EveryKind) {
  const ShuffleCase cases[] = {
      {0x00, 0x02, {7, 0, 1, 2, 3, 4, 5, 6}},  // rotate upward
      {0x03, 0x03, {1, 2, 3, 4, 5, 6, 7, 0}},  // rotate downward
      {0x01, 0x04, {1, 0, 3, 2, 5, 4, 7, 6}},  // pair exchanges
      {0x02, 0x08, {7, 6, 5, 3, 4, 2, 1, 0}},  // mirror: the middle pair stays
      {0x00, 0x01, {0, 1, 2, 3, 4, 5, 6, 7}},  // no shuffle bit
      {0x04, 0x08, {0, 1, 2, 3, 4, 5, 6, 7}},  // rb0 low nibble 4: none
      {0xF3, 0x0E, {7, 0, 1, 2, 3, 4, 5, 6}},  // rotation wins over the others
  };
  for (const auto& c : cases) {
    CipherState cs = makestate("abcde");
    const int16_t start[8] = {0x10, 0x01, 0x80, 0x04, 0x40, 0x02, 0x20, 0x08};
    memcpy(cs.chnlmask, start, sizeof start);
    shufflemasks(cs, c.rb0, c.rb1);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(cs.chnlmask[k], start[c.order[k]]) << "rb0 " << c.rb0 << " rb1 " << c.rb1;
  }
}

// Finds a password of the form "pass" + one character for which the key
// schedule gives the wanted first maxchnl.
CipherState schedulewith(int16_t wantmax, uint16_t limit) {
  for (int c = 33; c < 127; ++c) {
    std::string pw = "pass";
    pw += static_cast<char>(c);
    CipherState cs = makestate(pw.c_str(), limit);
    keysched(cs);
    if (cs.maxchnl == wantmax) return cs;
  }
  ADD_FAILURE() << "no password gives maxchnl " << wantmax;
  return makestate("none!", limit);
}

TEST(KeySchedule, SmallFirstWindows) {
  const CipherState zero = schedulewith(0, 5);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(zero.chnlpos[k], 0);
  EXPECT_EQ(zero.commd, 0);

  const CipherState one = schedulewith(1, 5);
  for (int k = 0; k < 8; ++k) EXPECT_TRUE(one.chnlpos[k] == 0 || one.chnlpos[k] == 1);
  EXPECT_LE(one.commd, 1);
}

TEST(KeySchedule, MasksArePermutedAndPositionsFollowThePassword) {
  CipherState cs = makestate("abc", 31);
  keysched(cs);
  std::set<int> masks(cs.chnlmask, cs.chnlmask + 8);
  EXPECT_EQ(masks, (std::set<int>{1, 2, 4, 8, 16, 32, 64, 128}));
  // Positions repeat with the password's length.
  for (int k = 0; k + 3 < 8; ++k) EXPECT_EQ(cs.chnlpos[k], cs.chnlpos[k + 3]);
  // What the schedule reads is length, first, last and first eight: the
  // rest of the password makes no difference.
  CipherState a = makestate("abcdefgh-middle-one-z", 9);
  CipherState b = makestate("abcdefgh-other-text-z", 9);
  keysched(a);
  keysched(b);
  EXPECT_EQ(0, memcmp(&a, &b, offsetof(CipherState, password)));
  EXPECT_EQ(a.keymix, b.keymix);
  EXPECT_EQ(a.maxchnl, b.maxchnl);
  EXPECT_EQ(a.commd, b.commd);
}

// Runs many re-keyings over pseudo-random windows and checks the
// invariants that keep every data bit in its own place.
TEST(Rekey, InvariantsHoldOverManyWindows) {
  for (uint16_t limit : {2, 5, 31}) {
    CipherState cs = makestate("a longer password, 31 chars....", limit);
    keysched(cs);
    uint32_t seed = 12345;
    std::set<int> sizes;
    for (int n = 0; n < 20000; ++n) {
      for (int i = 0; i <= cs.maxchnl; ++i) {
        seed = seed * 1103515245u + 12345u;
        cs.window[i] = static_cast<uint8_t>(seed >> 16);
      }
      const int16_t before = cs.maxchnl;
      rekey(cs, static_cast<uint16_t>((n + 1) % 31), 0);
      ASSERT_GE(cs.maxchnl, 2);
      ASSERT_LE(cs.maxchnl, static_cast<int16_t>(limit));
      ASSERT_LE(cs.commd, cs.maxchnl);
      std::set<std::pair<int, int>> bits;
      for (int k = 0; k < 8; ++k) {
        ASSERT_GE(cs.chnlpos[k], 0);
        ASSERT_LE(cs.chnlpos[k], cs.maxchnl);
        bits.insert({cs.chnlpos[k], cs.chnlmask[k]});
      }
      ASSERT_EQ(bits.size(), 8u) << "two channels share a bit";
      sizes.insert(before);
    }
    if (limit > 2) {
      EXPECT_GT(sizes.size(), 2u) << "window size never changes";
    }
  }
}

TEST(Rekey, ShrinkingWindowRescalesTheCommandPosition) {
  // Command byte at position 9 selects action 3 (bits 5 and 6 set); search
  // the other window bytes for a mix that shrinks the window to 4.
  bool found = false;
  for (int v = 0; v < 256 * 256 && !found; ++v) {
    CipherState cs = makestate("rescale", 10);
    keysched(cs);
    cs.maxchnl = 10;
    cs.commd = 9;
    for (int k = 0; k < 8; ++k) cs.chnlpos[k] = static_cast<int16_t>(k);
    for (int i = 0; i <= 10; ++i) cs.window[i] = static_cast<uint8_t>(i * 37);
    cs.window[9] = 0x60;
    cs.window[0] = static_cast<uint8_t>(v);
    cs.window[1] = static_cast<uint8_t>(v >> 8);
    rekey(cs, 1, 0);
    if (cs.maxchnl == 4) {
      found = true;
      EXPECT_EQ(cs.commd, 3);  // 9 * 4 / 10
    }
  }
  EXPECT_TRUE(found);
}

TEST(Rekey, FirstCallAfterAOneByteWindowGrowsIt) {
  CipherState cs = makestate("abcde", 5);
  keysched(cs);
  cs.maxchnl = 0;
  cs.commd = 0;
  for (int k = 0; k < 8; ++k) cs.chnlpos[k] = 0;
  cs.window[0] = 0x5A;
  rekey(cs, 1, 0);
  EXPECT_GE(cs.maxchnl, 2);
  EXPECT_EQ(cs.commd, 0);
}

// The self-checks print on standard output; send it to standard error so
// the death tests can match it.
void tostderr() {
  fflush(stdout);
  dup2(2, 1);
}

TEST(SelfChecks, ChannelIndexOutOfBoundsEndsTheProgram) {
  const CipherState cs = makestate("abcde");
  EXPECT_EQ(checkchnl(cs, 7, 1), 7);
  EXPECT_EXIT((tostderr(), checkchnl(cs, 8, 77)), testing::ExitedWithCode(EXIT_SELFCHECK),
              "Array out of bounds \\(8\\) at line 77");
  EXPECT_EXIT((tostderr(), checkchnl(cs, -1, 78)), testing::ExitedWithCode(EXIT_SELFCHECK),
              "Array out of bounds \\(-1\\) at line 78");
}

TEST(SelfChecks, MaskCollisionListsTheMasksAndEndsTheProgram) {
  CipherState cs = makestate("abcde");
  checkmasks(cs, 1);
  const int16_t odd[8] = {255, 0, 0, 0, 0, 0, 0, 0};  // passes: only the XOR is tested
  memcpy(cs.chnlmask, odd, sizeof odd);
  checkmasks(cs, 2);
  CipherState bad = makestate("abcde");
  bad.chnlmask[3] = 4;  // 4 twice, 8 missing
  EXPECT_EXIT((tostderr(), checkmasks(bad, 55)), testing::ExitedWithCode(EXIT_SELFCHECK),
              "\a\aData bit collision in line 55\n\rBit 0 = 1, \n\rBit 1 = 2, \n\rBit 2 = 4, \n\rBit 3 = 4, "
              "\n\rBit 4 = 16, \n\rBit 5 = 32, \n\rBit 6 = 64, \n\rBit 7 = 128, \n\r\n\r");
}

// 32 is out of range too: its window would need 33 bytes.
TEST(SelfChecks, LimitOutOfRangeOnlyWarns) {
  for (uint16_t limit : {1, 32, 33}) {
    CipherState cs = makestate("abcde", limit);
    cs.maxchnl = 3;
    testing::internal::CaptureStdout();
    checkmasks(cs, 9);
    EXPECT_EQ(checkchnl(cs, 2, 10), 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "limitchnl out of range in line 9 (max=3, lim=" + std::to_string(limit) +
                  ")\nlimitchnl out of range in line 10 (max=3, lim=" + std::to_string(limit) + ")\n");
  }
  for (uint16_t limit : {2, 31}) {
    CipherState ok = makestate("abcde", limit);
    testing::internal::CaptureStdout();
    checkmasks(ok, 1);
    EXPECT_EQ(checkchnl(ok, 2, 10), 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
}

// The schedule reads the password's last character: an empty one is
// refused rather than read before its start.
TEST(SelfChecks, EmptyPasswordEndsTheProgram) {
  CipherState cs = makestate("");
  EXPECT_EXIT((tostderr(), keysched(cs)), testing::ExitedWithCode(EXIT_SELFCHECK), "Empty password at line 35");
}

}  // namespace
