// Sealed mode in process, with a cheap key derivation so that many files
// can be tried: every bit flip of a file, and the stream's framing.
#include <gtest/gtest.h>

#include <string>

#include "tests/sealed_testutil.h"

namespace {

// No change to a sealed file gives other data: each single flipped bit,
// anywhere in the file, either fails to verify or leaves what is decrypted
// exactly the same (a noise bit that steers nothing, the header's padding).
// Most are caught.
TEST(SealedInProcess, EveryFlippedBitFailsOrChangesNothing) {
  TempDir dir;
  const std::string plain = pseudobytes(20, 51);
  writefile(dir / "plain", plain);
  for (const Setting& s : {Setting{false, 5, ""}, Setting{true, 2, ""}}) {
    SCOPED_TRACE(s.limit);
    size_t failed = 0, flips = 0;
    {
      Quiet quiet;
      ASSERT_EQ(sealpass('E', dir / "plain", dir / "enc", "flip test", s), 0);
      const std::string enc = readfile(dir / "enc");
      for (size_t at = 0; at < enc.size(); ++at) {
        for (int bit = 0; bit < 8; ++bit) {
          std::string bad = enc;
          bad[at] = static_cast<char>(bad[at] ^ (1 << bit));
          writefile(dir / "bad", bad);
          const int st = sealpass('D', dir / "bad", dir / "out", "flip test", s);
          ++flips;
          if (st == EXIT_SEALFAIL) {
            ++failed;
            continue;
          }
          ASSERT_EQ(st, 0) << at << ":" << bit;
          ASSERT_TRUE(readfile(dir / "out") == plain) << at << ":" << bit;
        }
      }
    }
    EXPECT_GT(failed, flips / 2);
  }
}

}  // namespace
