#include <gtest/gtest.h>

#include <cstring>

#include "engine/cipher.h"

namespace {

CipherState withmasks() {
  CipherState cs{};
  cs.limitchnl = 5;
  for (int k = 0; k < 8; ++k) cs.chnlmask[k] = static_cast<int16_t>(1 << k);
  return cs;
}

TEST(Rotations, TwoPlacesForCountZero) {
  const CipherState cs = withmasks();
  EXPECT_EQ(rotleft(cs, 0x81, 0), 0x06);
  EXPECT_EQ(rotright(cs, 0x81, 0), 0x60);
}

}  // namespace
