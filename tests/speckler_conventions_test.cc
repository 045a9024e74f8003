// speckler's one-step commands as a command line of today: help and
// version, standard streams for data with the reports elsewhere, no output
// replaced without leave, refusals that say what would fit, a stable answer
// near the limit, and a warning where a message is easy to detect.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "hide/hide.h"
#include "bmp/cover.h"
#include "tests/harness.h"
#include "tests/speckler_util.h"

namespace {

const std::string kPassword = "Lantern harbour 9";

ProgResult spkrun(const std::vector<std::string>& args, const std::string& input = "") {
  return runprog(specklerpath(), args, input);
}

TEST(SpecklerConventions, HelpAndVersionNeedNoPauseAndSucceed) {
  const ProgResult help = spkrun({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out, readfile(std::string(TEST_DATA_DIR) + "/golden/speckler_help.txt"));
  const ProgResult version = spkrun({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(holdsmatch(version.out, "^speckler [0-9]+\\.[0-9]+\\.[0-9]+\n"
                                     "libpng [0-9.]+, zlib [0-9.]+, libdeflate [0-9.]+, libjpeg-turbo [0-9.]+, libsodium [0-9.]+\n$"))
      << version.out;
}

// Data on the standard streams alone: a message from standard input, a
// stego picture and a revealed message to standard output, every report on
// standard error, and no banner anywhere.
TEST(SpecklerConventions, StandardStreamsCarryTheDataAlone) {
  TempDir d;
  writefile(d / "cover.bmp", spk::bmppicture(120, 80));
  const std::string message = "from a pipe\n";
  ProgResult s = spkrun({"S", d / "cover.bmp", "-", d / "stego.bmp", kPassword}, message);
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_NE(s.out.find("Hidden: 12 bytes in " + d / "stego.bmp"), std::string::npos) << s.out;
  EXPECT_EQ(s.out.find("SPECKLER"), std::string::npos);

  ProgResult r = spkrun({"R", d / "stego.bmp", "-", kPassword});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, message);
  EXPECT_NE(r.err.find("Revealed: 12 bytes into standard output"), std::string::npos) << r.err;

  writefile(d / "msg", message);
  s = spkrun({"S", d / "cover.bmp", d / "msg", "-", kPassword});
  ASSERT_EQ(s.status, 0) << s.err;
  writefile(d / "piped.bmp", s.out);
  r = spkrun({"R", d / "piped.bmp", "-", kPassword});
  EXPECT_EQ(r.out, message);

  // The prompt reads standard input too: both cannot come from it.
  s = spkrun({"S", d / "cover.bmp", "-", d / "other.bmp", "*"}, "message\nQuiet harbour 42\n");
  EXPECT_EQ(s.status, 1);
  EXPECT_FALSE(fileexists(d / "other.bmp"));
}

// The password from a file (-p FILE, its first line; "-" is standard
// input) or at the prompt, whose last line counts without a line end; a
// file other users can read is taken with a warning.
TEST(SpecklerConventions, PasswordsFromFilesAndPipes) {
  TempDir d;
  writefile(d / "cover.bmp", spk::bmppicture(120, 80));
  writefile(d / "msg", "kept by a password file");
  writefile(d / "pw", kPassword + "\nsecond line ignored\n");
  ASSERT_EQ(chmod((d / "pw").c_str(), 0600), 0);
  ProgResult r = spkrun({"S", d / "cover.bmp", d / "msg", d / "a.bmp", "-p", d / "pw"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The same password typed at the prompt, fed without a line end.
  r = spkrun({"R", d / "a.bmp", d / "back", "*"}, kPassword);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readfile(d / "back"), "kept by a password file");
  r = spkrun({"R", d / "a.bmp", "-", "-p", "-"}, kPassword + "\r\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "kept by a password file");
  ASSERT_EQ(chmod((d / "pw").c_str(), 0644), 0);
  r = spkrun({"R", d / "a.bmp", d / "back2", "-p", d / "pw", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(d / "pw"), std::string::npos) << r.err;
  // A password file that is missing, or too short a password in it.
  r = spkrun({"R", d / "a.bmp", d / "back3", "-p", d / "nothere"});
  EXPECT_EQ(r.status, 1);
  writefile(d / "short", "abc\n");
  r = spkrun({"S", d / "cover.bmp", d / "msg", d / "b.bmp", "-p", d / "short"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("5 to 150 characters"), std::string::npos) << r.err;
  EXPECT_FALSE(fileexists(d / "back3"));
  EXPECT_FALSE(fileexists(d / "b.bmp"));
}

// An existing file is replaced only with -f or when the person at the
// terminal says yes; without a terminal the run is refused.
TEST(SpecklerConventions, ExistingOutputsAreReplacedOnlyWithLeave) {
  TempDir d;
  writefile(d / "cover.bmp", spk::bmppicture(120, 80));
  writefile(d / "msg", "a message");
  ASSERT_EQ(spkrun({"S", d / "cover.bmp", d / "msg", d / "stego.bmp", kPassword}).status, 0);
  struct Case {
    const char* command;
    const char* how;  // "f": -f; "y", "n": the answer at a terminal; "": no terminal
    int status;
    bool replaced;
  };
  const Case cases[] = {{"S", "", 1, false}, {"S", "f", 0, true}, {"S", "y", 0, true}, {"S", "n", 1, false},
                        {"R", "", 1, false}, {"R", "f", 0, true}, {"R", "y", 0, true}, {"R", "n", 1, false}};
  for (const Case& k : cases) {
    const std::string what = std::string(k.command) + " '" + k.how + "'";
    writefile(d / "existing", "kept unless replaced");
    std::vector<std::string> args = k.command[0] == 'S'
                                        ? std::vector<std::string>{"S", d / "cover.bmp", d / "msg", d / "existing", kPassword}
                                        : std::vector<std::string>{"R", d / "stego.bmp", d / "existing", kPassword};
    const std::string how = k.how;
    if (how == "f") args.push_back("-f");
    int status = -1;
    if (how == "y" || how == "n") {
      PtySession p;
      ASSERT_TRUE(ptystart(p, specklerpath(), args, d.path)) << what;
      ASSERT_TRUE(ptyexpect(p, d / "existing exists. Replace it? [y/N] ")) << what << p.seen;
      ptysend(p, how + "\n");
      status = ptyfinish(p, 30000);
    } else {
      const ProgResult r = spkrun(args);
      status = r.status;
      if (how.empty()) {
        EXPECT_NE(r.err.find("exists; add -f to replace it"), std::string::npos) << what << r.err;
      }
    }
    EXPECT_EQ(status, k.status) << what;
    EXPECT_EQ(readfile(d / "existing") != "kept unless replaced", k.replaced) << what;
  }
}

// A message that does not fit is refused before the password is asked or
// the message read whole (an 8 GiB sparse file ends at once), and the
// refusal says which bit count would carry it.
TEST(SpecklerConventions, TooLargeSaysWhatWouldFit) {
  TempDir d;
  writefile(d / "cover.bmp", spk::bmppicture(200, 150));
  writefile(d / "msg", pseudobytes(4000, 2));
  ProgResult r = spkrun({"S", d / "cover.bmp", d / "msg", d / "stego.bmp", kPassword});
  EXPECT_EQ(r.status, 11);
  EXPECT_NE(r.err.find("Message too large: 4000 bytes"), std::string::npos) << r.err;
  EXPECT_TRUE(holdsmatch(r.err, "At 2 bits per carrier it carries about [0-9]+ bytes: add 2 after the password"))
      << r.err;
  EXPECT_EQ(spkrun({"S", d / "cover.bmp", d / "msg", d / "stego.bmp", kPassword, "2"}).status, 0);

  {
    std::ofstream huge(d / "huge");
  }
  ASSERT_EQ(truncate((d / "huge").c_str(), int64_t{8} << 30), 0);
  r = spkrun({"S", d / "cover.bmp", d / "huge", d / "other.bmp", "*"});
  EXPECT_EQ(r.status, 11) << r.err;
  EXPECT_NE(r.err.find("Message too large: 8589934592 bytes"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("PASSWORD"), std::string::npos);
  EXPECT_FALSE(fileexists(d / "other.bmp"));
}

// Below the typical capacity a message fits every time; well above it,
// never: fresh nonces take the chance out of the answer.
TEST(SpecklerConventions, NearTheLimitTheAnswerIsStable) {
  std::vector<uint8_t> file;
  const std::string bmp = spk::bmppicture(200, 150);
  HideKeys keys{};
  for (int i = 0; i < 32; ++i) {
    keys.order[i] = static_cast<uint8_t>(i);
    keys.aead[i] = static_cast<uint8_t>(3 * i);
    keys.coins[i] = static_cast<uint8_t>(5 * i);
  }
  snprintf(keys.cipherpw, sizeof keys.cipherpw, "%s", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  const uint8_t identity[IDENTITY_BYTES] = {1};
  const auto tries = [&](size_t len) {
    int fitted = 0;
    for (int k = 0; k < 20; ++k) {
      file.assign(bmp.begin(), bmp.end());
      std::unique_ptr<Picture> p;
      const char* why = nullptr;
      EXPECT_EQ(BMP_FORMAT.open(std::move(file), &p, &why), OpenEnd::ok);
      PictureMeasure m;
      measurepicture(*p, &m, nullptr);
      HideSetting s;
      s.carriers = m.sealed[1];
      s.order = makeorder(keys.order, s.carriers);
      Coins coins;
      coinsinit(&coins, keys.coins);
      const std::string msg = pseudobytes(len, static_cast<uint32_t>(k));
      fitted += hidesealed(*p, s, keys, identity, reinterpret_cast<const uint8_t*>(msg.data()), len, &coins).fitted;
    }
    return fitted;
  };
  const uint64_t stream = streambytes(200 * 150 * 3, 1);
  const uint64_t typically = fitstypically(stream, 5, HIDE_OVERHEAD);
  ASSERT_GT(typically, fitsurely(stream, 5, HIDE_OVERHEAD));
  EXPECT_EQ(tries(static_cast<size_t>(typically * 97 / 100)), 20);
  EXPECT_EQ(tries(static_cast<size_t>(typically * 110 / 100)), 0);
}

// Past the stealth budget S says that the picture is now easy to detect;
// below it, nothing.
TEST(SpecklerConventions, WarnsPastTheStealthBudget) {
  TempDir d;
  writefile(d / "cover.bmp", spk::bmppicture(400, 300));
  const uint64_t budget = stealthbytes(400 * 300 * 3, 0.05);
  ASSERT_GT(budget, 200u);
  writefile(d / "small", pseudobytes(static_cast<size_t>(budget / 3), 1));
  writefile(d / "large", pseudobytes(static_cast<size_t>(budget * 2), 1));
  ProgResult r = spkrun({"S", d / "cover.bmp", d / "small", d / "a.bmp", kPassword});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
  r = spkrun({"S", d / "cover.bmp", d / "large", d / "b.bmp", kPassword});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Warning: this message changes"), std::string::npos) << r.err;
}

// Memory that runs out (a picture larger than the process may hold) ends
// with the documented status and a line, not an abort.
TEST(SpecklerConventions, RunningOutOfMemoryEndsWithItsStatus) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator does not run out under a memory limit";
#endif
  TempDir d;
  {
    std::ofstream big(d / "big.bmp");
    big << "BM";
  }
  ASSERT_EQ(truncate((d / "big.bmp").c_str(), int64_t{1} << 30), 0);
  const ProgResult r =
      runprog("/bin/sh", {"-c", "ulimit -v 400000 && exec \"$0\" C \"$1\"", specklerpath(), d / "big.bmp"});
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(r.err, "Not enough memory\n");
}

// D estimates a known share of replaced low bits, and sees next to nothing
// of steps of one at the same share; with the cover, it counts the changes.
TEST(SpecklerConventions, CheckFindsReplacedBitsAndNotSteps) {
  TempDir d;
  // Smooth shading and a little independent noise in every sample, as in
  // a photograph.
  std::string cover = spk::bmppicture(400, 300);
  const std::string noise = pseudobytes(cover.size(), 4);
  for (uint32_t y = 0; y < 300; ++y) {
    for (uint32_t x = 0; x < 400; ++x) {
      for (uint32_t k = 0; k < 3; ++k) {
        const size_t at = 54 + (static_cast<size_t>(y) * 400 + x) * 3 + k;
        const auto n = static_cast<unsigned char>(noise[at]);
        const double v = 120 + 50 * std::sin(x / (23.0 + 9 * k)) * std::cos(y / 31.0) + 40 * std::sin((x + 2.0 * y) / 97.0) +
                         ((n & 3) + ((n >> 2) & 3) + ((n >> 4) & 3) - 4.5) / 1.5;
        cover[at] = static_cast<char>(std::clamp(static_cast<int>(std::lround(v)), 0, 255));
      }
    }
  }
  std::string replaced = cover;
  std::string stepped = cover;
  const std::string coin = pseudobytes(cover.size(), 11);
  size_t changed = 0;
  for (size_t i = 54, k = 0; i < cover.size(); ++i, ++k) {
    if (k % 5 != 0) continue;  // a fifth of the samples carry a random bit
    const int bit = coin[i] & 1;
    const auto v = static_cast<unsigned char>(cover[i]);
    replaced[i] = static_cast<char>((v & ~1) | bit);
    if ((v & 1) != bit) {
      stepped[i] = static_cast<char>(v == 0 ? 1 : v == 255 ? 254 : (coin[i] & 2) ? v + 1 : v - 1);
      ++changed;
    }
  }
  writefile(d / "cover.bmp", cover);
  writefile(d / "replaced.bmp", replaced);
  writefile(d / "stepped.bmp", stepped);
  const auto estimate = [](const std::string& out, const std::string& name) {
    const size_t at = out.find(name);
    return at == std::string::npos ? 99.0 : atof(out.c_str() + out.find_first_not_of(' ', at + name.size()));
  };
  const ProgResult r = spkrun({"D", d / "replaced.bmp"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NEAR(estimate(r.out, "weighted stego-image  "), 0.2, 0.02) << r.out;
  EXPECT_NEAR(estimate(r.out, "sample pair analysis"), 0.2, 0.02) << r.out;
  const ProgResult s = spkrun({"D", d / "stepped.bmp", d / "cover.bmp"});
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_NEAR(estimate(s.out, "weighted stego-image  "), 0.0, 0.02) << s.out;
  EXPECT_NEAR(estimate(s.out, "sample pair analysis"), 0.0, 0.02) << s.out;
  EXPECT_NE(s.out.find(std::to_string(changed) + " of 360000 samples changed"), std::string::npos) << s.out;

  // A palette picture has no samples for the detectors; against its cover
  // the changed carriers are counted instead.
  const std::string pcx = std::string(TEST_DATA_DIR) + "/pcx/im256.pcx";
  writefile(d / "msg", "ten bytes.");
  ASSERT_EQ(spkrun({"S", pcx, d / "msg", d / "stego.pcx", kPassword}).status, 0);
  const ProgResult p = spkrun({"D", d / "stego.pcx", pcx});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_NE(p.out.find("say nothing of it"), std::string::npos) << p.out;
  EXPECT_TRUE(holdsmatch(p.out, "Against .*: [1-9][0-9]* of [0-9]+ carriers changed")) << p.out;
}

}  // namespace
