// Sealed mode (-a) through the program: round trips over sizes, window
// sizes, file variants, noise sources and the prompt; every way a file can
// fail to verify ends with status 6, one message and nothing left; the
// statistics and the trace still work. Each run derives a key (about half
// a second), so the cases are few and share their files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <ostream>
#include <string>
#include <vector>

#include "tests/tolvane_testutil.h"

namespace {

const std::string kFail = "Wrong password, wrong settings or damaged file\n";
const std::string kPrecious = "precious contents";
const std::string kKat = std::string(TEST_DATA_DIR) + "/kat/";
// Header, then salt.
constexpr size_t kHeader = 101;
constexpr size_t kSalt = 16;

// What the sealed stream adds to n bytes: its 24-byte header and a 17-byte
// tag per chunk of 64 KiB (at least one).
uint64_t sealedlen(uint64_t n) { return 24 + n + 17 * (n == 0 ? 1 : (n + 65535) / 65536); }

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

enum class Noise { internal, file, device };

struct SealedCase {
  const char* name;
  size_t size;
  std::vector<std::string> both;  // -s, -n
  Noise noise;
  bool prompt;
};

// The large file spans three whole chunks and a short one.
const SealedCase kTrips[] = {
    {"empty_s2", 0, {"-s2"}, Noise::internal, false},
    {"one_headerless_s31_noisefile", 1, {"-n", "-s31"}, Noise::file, false},
    {"some_prompt_noisefile", 300, {"/A"}, Noise::file, true},
    {"chunk_exactly_headerless_device", 65536, {"-n"}, Noise::device, false},
    {"large_s5", 3 * 65536 + 5, {"-s5"}, Noise::internal, false},
};

void PrintTo(const SealedCase& c, std::ostream* os) { *os << c.name; }

class SealedTrip : public testing::TestWithParam<SealedCase> {};

TEST_P(SealedTrip, DecryptsToTheInput) {
  const SealedCase& c = GetParam();
  TempDir dir;
  writefile(dir / "noise", pseudobytes(16384, 6));
  Trip t;
  t.both = with({"-a"}, c.both);
  if (c.prompt) {
    t.password = "*";
    t.input = "typed pass\nnot read\n";
  }
  if (c.noise == Noise::file) t.encrypt = {"-rf:noise"};
  if (c.noise == Noise::device) t.encrypt = {"-rd:/dev/urandom"};
  const TripRun r = roundtrip(dir, pseudobytes(c.size, static_cast<uint32_t>(c.size) + 31), t);

  // The windows carry the sealed stream and its length prefix: the counts
  // printed are of the windows alone, after the header and the salt.
  const bool headerless = c.both.size() > 0 && c.both[0] == "-n";
  const size_t body = r.file.size() - (headerless ? 0 : kHeader) - kSalt;
  EXPECT_NE(r.enc.out.find("\n" + std::to_string(body) + " bytes written to encrypted file.\n"), std::string::npos);
  EXPECT_GE(body, sealedlen(c.size) + 4);
  if (c.noise == Noise::file) {
    // The noise file's bytes become the windows, data bits changed.
    EXPECT_EQ(r.enc.out.find(std::to_string(body) + " random bytes used"),
              r.enc.out.find("\n" + std::to_string(body)) + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Tolvane, SealedTrip, testing::ValuesIn(kTrips),
                         [](const testing::TestParamInfo<SealedCase>& i) { return std::string(i.param.name); });

// Flips one bit of s at byte at, bit bit.
std::string flipped(std::string s, size_t at, int bit) {
  s[at] = static_cast<char>(s[at] ^ (1 << bit));
  return s;
}

// Every way a sealed file fails to verify: status 6, the one message, the
// existing output untouched and no file left beside it.
TEST(Sealed, FilesThatDoNotVerifyLeaveNothing) {
  TempDir dir;
  const std::string plain = pseudobytes(70000, 41);
  writefile(dir / "plain", plain);
  // With the trace, to know which bits carry data: a changed noise bit may
  // change nothing that is decrypted.
  const ProgResult e = tolv({"e", "plain", "enc", "secret one", "-a", "-t"}, "", dir.path);
  ASSERT_EQ(e.status, 0) << e.err;
  ASSERT_EQ(tolv({"e", "plain", "bare", "secret one", "-a", "-n", "-s9"}, "", dir.path).status, 0);
  ASSERT_EQ(tolv({"e", "plain", "unsealed", "secret one"}, "", dir.path).status, 0);
  const std::string enc = readfile(dir / "enc");
  const std::vector<TraceLine> trace = tracelines(e.out);
  ASSERT_FALSE(trace.empty());
  ASSERT_TRUE(tracebody(trace) == enc.substr(kHeader + kSalt));
  // Channel k's bit of window w.
  auto databit = [&](size_t w, int k) {
    size_t at = kHeader + kSalt;
    for (size_t i = 0; i < w; ++i) at += trace[i].window.size();
    return flipped(enc, at + static_cast<size_t>(trace[w].chpos[k]), trace[w].chbit[k]);
  };

  writefile(dir / "salt", flipped(enc, kHeader + 5, 3));
  writefile(dir / "prefix", databit(3, 5));
  writefile(dir / "middle", databit(trace.size() / 2, 3));

  // Without the trace: the committed sealed file was made from the
  // committed noise file, so a bit in which they differ is a data bit (the
  // first lies in the first window, the last in the last).
  const std::string kat = readfile(kKat + "sealed_header.bin");
  const std::string katnoise = readfile(kKat + "noise.bin");
  std::vector<size_t> changed;
  for (size_t i = kHeader + kSalt; i < kat.size(); ++i) {
    if (kat[i] != katnoise[i - kHeader - kSalt]) changed.push_back(i);
  }
  ASSERT_FALSE(changed.empty());
  auto katbit = [&](size_t at) {
    const unsigned diff = static_cast<unsigned char>(kat[at] ^ katnoise[at - kHeader - kSalt]);
    return flipped(kat, at, std::countr_zero(diff));
  };
  writefile(dir / "first", katbit(changed.front()));
  writefile(dir / "lastbit", katbit(changed.back()));
  writefile(dir / "cut1", enc.substr(0, enc.size() - 1));
  writefile(dir / "cuthalf", enc.substr(0, enc.size() / 2));
  writefile(dir / "cutsalt", enc.substr(0, kHeader + 9));

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
  };
  const Case cases[] = {
      {"wrong password", {"d", "enc", "out", "secret two", "-a"}, ""},
      {"wrong password at the prompt", {"d", "enc", "out", "*", "-a"}, "secret two\n"},
      {"wrong -s", {"d", "bare", "out", "secret one", "-a", "-n", "-s8"}, ""},
      {"-n for a file with a header", {"d", "enc", "out", "secret one", "-a", "-n"}, ""},
      {"a header-less file without -n", {"d", "bare", "out", "secret one", "-a", "-s9"}, ""},
      {"flipped salt bit", {"d", "salt", "out", "secret one", "-a"}, ""},
      {"flipped data bit in the first window", {"d", "first", "out", "Known answer 1", "-a"}, ""},
      {"flipped data bit in the length prefix", {"d", "prefix", "out", "secret one", "-a"}, ""},
      {"flipped data bit in the middle", {"d", "middle", "out", "secret one", "-a"}, ""},
      {"flipped data bit in the last window", {"d", "lastbit", "out", "Known answer 1", "-a"}, ""},
      {"last byte cut", {"d", "cut1", "out", "secret one", "-a"}, ""},
      {"half cut", {"d", "cuthalf", "out", "secret one", "-a"}, ""},
      {"cut inside the salt", {"d", "cutsalt", "out", "secret one", "-a"}, ""},
  };
  const size_t files = entries(dir.path) + 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writefile(dir / "out", kPrecious);
    const ProgResult r = tolv(c.args, c.input, dir.path);
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.err, kFail);
    EXPECT_TRUE(readfile(dir / "out") == kPrecious);
    EXPECT_EQ(entries(dir.path), files);
  }

  // -a on a file whose header does not say -a (made without it, or sealed
  // before headers said so) is tried, and its failure says so.
  writefile(dir / "out", kPrecious);
  const ProgResult plainfile = tolv({"d", "unsealed", "out", "secret one", "-a"}, "", dir.path);
  EXPECT_EQ(plainfile.status, 6);
  EXPECT_EQ(plainfile.err, kFail + "(its header does not say -a: if it was encrypted without -a, decrypt it without -a)\n");
  EXPECT_TRUE(readfile(dir / "out") == kPrecious);
  EXPECT_EQ(entries(dir.path), files);

  // The intact file still decrypts, so each failure above is its damage;
  // and the prompt's line end is not part of the key with -a.
  const ProgResult ok = tolv({"d", "enc", "out", "secret one", "-a"}, "", dir.path);
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_TRUE(readfile(dir / "out") == plain);
  unlink((dir / "out").c_str());
  const ProgResult prompted = tolv({"d", "enc", "out", "*", "-a"}, "secret one\n", dir.path);
  EXPECT_EQ(prompted.status, 0) << prompted.err;
  EXPECT_TRUE(readfile(dir / "out") == plain);
}

// A file sealed with a header says so (header byte 50 is 1, zero without
// -a), so it decrypts without -a too; a header-less one has no mark, and
// without -a it fails as any wrong setting does: the salt is read as
// windows and the length prefix is wrong.
TEST(Sealed, TheHeaderRecordsTheOption) {
  TempDir dir;
  const std::string plain = pseudobytes(5000, 43);
  writefile(dir / "plain", plain);
  ASSERT_EQ(tolv({"e", "plain", "enc", "secret one", "-a"}, "", dir.path).status, 0);
  ASSERT_EQ(tolv({"e", "plain", "bare", "secret one", "-a", "-n"}, "", dir.path).status, 0);
  ASSERT_EQ(tolv({"e", "plain", "unsealed", "secret one"}, "", dir.path).status, 0);
  EXPECT_TRUE(readfile(dir / "enc").substr(0, kHeader) == fileheader(false, 5, true));
  EXPECT_TRUE(readfile(dir / "unsealed").substr(0, kHeader) == fileheader(false, 5));

  ProgResult r = tolv({"d", "enc", "out", "secret one"}, "", dir.path);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(readfile(dir / "out") == plain);
  unlink((dir / "out").c_str());
  r = tolv({"d", "enc", "out", "secret one", "-a"}, "", dir.path);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(readfile(dir / "out") == plain);

  unlink((dir / "out").c_str());
  r = tolv({"d", "bare", "out", "secret one"}, "", dir.path);
  EXPECT_NE(r.status, 0);
  EXPECT_FALSE(readfile(dir / "out") == plain);
  unlink((dir / "out").c_str());
  r = tolv({"d", "bare", "out", "secret one", "-a", "-n"}, "", dir.path);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(readfile(dir / "out") == plain);
}

// The statistics and the trace work with -a; the trace shows exactly the
// windows after the salt, in both directions.
TEST(Sealed, StatisticsAndTrace) {
  TempDir dir;
  writefile(dir / "plain", std::string(3000, 'e'));
  const ProgResult e = tolv({"e", "plain", "enc", "secret one", "-a", "-v", "-t", "-s7"}, "", dir.path);
  ASSERT_EQ(e.status, 0) << e.err;
  const std::string enc = readfile(dir / "enc");
  EXPECT_TRUE(enc.substr(0, kHeader) == fileheader(false, 7, true));
  const std::vector<TraceLine> lines = tracelines(e.out);
  EXPECT_EQ(lines.size(), sealedlen(3000) + 4);
  EXPECT_TRUE(tracebody(lines) == enc.substr(kHeader + kSalt));
  EXPECT_NE(e.out.find("Statistical Outgoming Random Number Report"), std::string::npos) << e.out.substr(e.out.size() - 2000);

  const ProgResult d = tolv({"d", "enc", "out", "secret one", "-a", "-t"}, "", dir.path);
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_TRUE(tracebody(tracelines(d.out)) == enc.substr(kHeader + kSalt));
  EXPECT_EQ(readfile(dir / "out"), std::string(3000, 'e'));
}

// The length prefix counts the sealed stream, so the largest file is
// smaller by the stream's header and tags. The input is a sparse file.
TEST(Sealed, InputTooLargeForTheSealedLengthPrefix) {
  TempDir dir;
  const uint64_t largest = 4293853431ull;
  ASSERT_EQ(sealedlen(largest), 4294967295ull);
  writefile(dir / "in", "");
  writefile(dir / "small", pseudobytes(40, 9));
  ASSERT_EQ(truncate((dir / "in").c_str(), static_cast<off_t>(largest + 1)), 0);
  ProgResult r = tolv({"e", "in", "out", "secret", "-a"}, "", dir.path);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Input file is too large: 4293853432 bytes, at most 4293853431 bytes can be encrypted\n");
  EXPECT_FALSE(fileexists(dir / "out"));

  // The largest is accepted; a small noise file ends the run at once.
  ASSERT_EQ(truncate((dir / "in").c_str(), static_cast<off_t>(largest)), 0);
  r = tolv({"e", "in", "out", "secret", "-a", "-n", "-rf:small"}, "", dir.path);
  EXPECT_EQ(r.status, 157);
  EXPECT_EQ(r.err, kNoiseEnd);
}

}  // namespace
