// Files encrypted by the program decrypt back to what they were, over the
// sizes, window sizes, file variants, noise sources and password forms; and
// the key is exactly the password as given or as read at the prompt.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "tests/tolvane_testutil.h"

namespace {

enum class Noise { internal, file, device };

struct TripCase {
  const char* name;
  size_t size;
  std::vector<std::string> both;    // options for both directions (-s, -n)
  std::vector<std::string> encrypt; // options for encryption only (-o)
  Noise noise;
  bool prompt;  // the password comes from standard input
};

const size_t kLarge = (1u << 20) + 7;

const TripCase kTrips[] = {
    {"empty_current", 0, {}, {}, Noise::internal, false},
    {"empty_headerless_s31", 0, {"-n", "-s31"}, {}, Noise::file, false},
    {"empty_old", 0, {}, {"-o"}, Noise::device, false},
    {"one_s2_noisefile", 1, {"-s2"}, {}, Noise::file, false},
    {"one_headerless_device_prompt", 1, {"-n"}, {}, Noise::device, true},
    {"three_s31_old", 3, {"-s31"}, {"-o"}, Noise::internal, false},
    {"three_headerless_s2_noisefile", 3, {"-n", "-s2"}, {}, Noise::file, false},
    {"three_prompt", 3, {}, {}, Noise::internal, true},
    {"some_s31_headerless_noisefile_prompt", 200, {"-n", "-s31"}, {}, Noise::file, true},
    {"large_current", kLarge, {}, {}, Noise::internal, false},
    {"large_s31_headerless_device", kLarge, {"-n", "-s31"}, {}, Noise::device, false},
    {"large_s2_old", kLarge, {"-s2"}, {"-o"}, Noise::internal, false},
    {"large_prompt_device", kLarge, {"-s:9"}, {}, Noise::device, true},
};

void PrintTo(const TripCase& c, std::ostream* os) { *os << c.name; }

class RoundTrip : public testing::TestWithParam<TripCase> {};

TEST_P(RoundTrip, DecryptsToTheInput) {
  const TripCase& c = GetParam();
  TempDir dir;
  writefile(dir / "noise", pseudobytes(8192, 5));
  Trip t{"Pass word 1", c.both, c.encrypt};
  if (c.prompt) {
    t.password = "*";
    t.input = "typed pass\nnot read\n";
  }
  if (c.noise == Noise::file) t.encrypt.push_back("-rf:noise");
  if (c.noise == Noise::device) t.encrypt.push_back("-rd:/dev/urandom");
  const TripRun r = roundtrip(dir, pseudobytes(c.size, static_cast<uint32_t>(c.size) + 11), t);

  const bool headerless = std::find(c.both.begin(), c.both.end(), "-n") != c.both.end();
  const size_t body = r.file.size() - (headerless ? 0 : 101);
  // Both closing counts are the length of all windows.
  const std::string counts = "\n" + std::to_string(body) + " random bytes used to encrypt this file.\n\n" +
                             std::to_string(body) + " bytes written to encrypted file.\n";
  EXPECT_NE(r.enc.out.find(counts), std::string::npos) << counts;
  if (c.size == 0) {
    EXPECT_EQ(body, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Tolvane, RoundTrip, testing::ValuesIn(kTrips),
                         [](const testing::TestParamInfo<TripCase>& i) { return std::string(i.param.name); });

// Decrypts enc with the given password (and standard input) into a new
// file and returns what came out.
std::string decryptwith(const TempDir& dir, const std::string& pw, const std::string& input = "") {
  unlink((dir / "back").c_str());
  tolv({"d", "enc", "back", pw}, input, dir.path);
  return readfile(dir / "back");
}

// The key is the password exactly: the prompted line keeps its line feed,
// the prompt reads at most 148 characters, and a password differing in one
// character or in length gives other bytes.
TEST(Passwords, TheKeyIsExactlyThePasswordAsGivenOrRead) {
  TempDir dir;
  const std::string plain = pseudobytes(300, 1);
  writefile(dir / "plain", plain);

  ASSERT_EQ(tolv({"e", "plain", "enc", "*"}, "secret word\n", dir.path).status, 0);
  EXPECT_EQ(decryptwith(dir, "*", "secret word\nmore\n"), plain);
  EXPECT_NE(decryptwith(dir, "secret word"), plain);
  EXPECT_EQ(decryptwith(dir, "secret word\n"), plain);

  // A last line without a line feed is the password as it stands.
  ASSERT_EQ(tolv({"e", "plain", "enc", "*"}, "secret word", dir.path).status, 0);
  EXPECT_EQ(decryptwith(dir, "secret word"), plain);

  // The prompt stops after 148 characters; the rest of the line is unread.
  const std::string longline(200, 'k');
  ASSERT_EQ(tolv({"e", "plain", "enc", "*"}, longline + "\n", dir.path).status, 0);
  EXPECT_EQ(decryptwith(dir, std::string(148, 'k')), plain);
  EXPECT_NE(decryptwith(dir, std::string(149, 'k')), plain);

  // Bytes above 127 are key characters like any other.
  const std::string high = "p\xC3\xA4ss w\xC3\xB6rd \xFF\x80";
  ASSERT_EQ(tolv({"e", "plain", "enc", high}, "", dir.path).status, 0);
  EXPECT_EQ(decryptwith(dir, high), plain);
  ASSERT_EQ(tolv({"e", "plain", "enc", "*"}, high + "\n", dir.path).status, 0);
  EXPECT_EQ(decryptwith(dir, high + "\n"), plain);

  const std::string pw150 = std::string(149, 'q') + "z";
  ASSERT_EQ(tolv({"e", "plain", "enc", pw150}, "", dir.path).status, 0);
  EXPECT_EQ(decryptwith(dir, pw150), plain);
  EXPECT_NE(decryptwith(dir, std::string(149, 'q') + "y"), plain);
  EXPECT_NE(decryptwith(dir, std::string(149, 'q')), plain);
}

// The noise hides the data: two encryptions of one file differ, and both
// decrypt.
TEST(Passwords, SameInputAndPasswordGiveDifferentFiles) {
  TempDir dir;
  const std::string plain = pseudobytes(64, 2);
  const std::string first = roundtrip(dir, plain, {"secret"}).file;
  EXPECT_NE(roundtrip(dir, plain, {"secret"}).file.substr(101), first.substr(101));
}

}  // namespace
