// Known answers: a fixed input, a fixed noise file and a fixed password must
// give these committed bytes forever. A change here means files encrypted
// before can no longer be decrypted: the mixing constants must not change.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/harness.h"

namespace {

const std::string kData = std::string(TEST_DATA_DIR) + "/kat/";
const char kPassword[] = "Known answer 1";

struct KatCase {
  const char* expected;
  std::vector<std::string> options;
};

TEST(KnownAnswer, EncryptionGivesTheCommittedBytesAndDecryptsBack) {
  const KatCase cases[] = {
      {"n_default.bin", {"-n"}},
      {"n_s2.bin", {"-n", "-s2"}},
      {"n_s31.bin", {"-n", "-s31"}},
      {"header_s7.bin", {"-s7"}},
      {"old.bin", {"-o"}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    std::vector<std::string> args = {"e", kData + "plain.txt", dir / "enc", kPassword, "-rf:" + kData + "noise.bin"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ProgResult enc = runprog(tolvanepath(), args);
    ASSERT_EQ(enc.status, 0) << enc.err;
    EXPECT_TRUE(readfile(dir / "enc") == readfile(kData + c.expected)) << "encrypted bytes changed";

    std::vector<std::string> dargs = {"d", kData + c.expected, dir / "dec", kPassword};
    dargs.insert(dargs.end(), c.options.begin(), c.options.end());
    const ProgResult dec = runprog(tolvanepath(), dargs);
    ASSERT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(readfile(dir / "dec"), readfile(kData + "plain.txt"));
  }
}

}  // namespace
