// Known answers for sealed files: a fixed salt, stream nonce, noise file,
// password and input must give these committed bytes forever, and the
// program must decrypt them. A change here means sealed files made before
// can no longer be decrypted.
//
// The salt and the stream's nonce come from the library's random source;
// this test program replaces it (before the library starts) with one that
// can be switched to counting bytes 00, 01, 02, ... so the salt is 00..0f
// and the nonce 10..27.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/sealed_testutil.h"

namespace {

bool gcounting = false;
uint8_t gnext = 0;

const char* countingname() { return "counting, for known answers"; }

void countingbuf(void* const buf, const size_t size) {
  if (!gcounting) {
    randombytes_sysrandom_implementation.buf(buf, size);
    return;
  }
  uint8_t* b = static_cast<uint8_t*>(buf);
  for (size_t i = 0; i < size; ++i) b[i] = gnext++;
}

uint32_t countingrandom() {
  uint32_t v = 0;
  countingbuf(&v, sizeof v);
  return v;
}

randombytes_implementation kCounting = {countingname, countingrandom, nullptr, nullptr, countingbuf, nullptr};
bool ginstalled = randombytes_set_implementation(&kCounting) == 0;

const std::string kData = std::string(TEST_DATA_DIR) + "/kat/";
const char kPassword[] = "Known answer 1";

TEST(SealedKnownAnswer, EncryptionGivesTheCommittedBytesAndTheProgramDecryptsThem) {
  ASSERT_TRUE(ginstalled);
  ASSERT_TRUE(sealinit());
  struct Case {
    const char* expected;
    Setting setting;
    std::vector<std::string> options;
  } cases[] = {
      {"sealed_header.bin", {false, 5, kData + "noise.bin"}, {}},
      {"sealed_n_s31.bin", {true, 31, kData + "noise.bin"}, {"-n", "-s31"}},
  };
  TempDir dir;
  std::string salt;
  for (int i = 0; i < 16; ++i) salt += static_cast<char>(i);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    gcounting = true;
    gnext = 0;
    int status;
    {
      Quiet quiet;
      status = sealpass('E', kData + "plain.txt", dir / "enc", kPassword, c.setting, sealcost());
    }
    gcounting = false;
    ASSERT_EQ(status, 0);
    const std::string expected = readfile(kData + c.expected);
    EXPECT_TRUE(readfile(dir / "enc") == expected) << "encrypted bytes changed";
    EXPECT_EQ(expected.substr(c.setting.nflag ? 0 : 101, 16), salt);

    std::vector<std::string> args = {"d", kData + c.expected, dir / "dec", kPassword, "-a"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ProgResult dec = runprog(tolvanepath(), args);
    ASSERT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(readfile(dir / "dec"), readfile(kData + "plain.txt"));
  }
  // A file sealed before the header said -a still opens with -a.
  const ProgResult old = runprog(tolvanepath(), {"d", kData + "sealed_header_unmarked.bin", dir / "old", kPassword, "-a"});
  ASSERT_EQ(old.status, 0) << old.err;
  EXPECT_EQ(readfile(dir / "old"), readfile(kData + "plain.txt"));
}

}  // namespace
