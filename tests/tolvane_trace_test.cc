// The channel trace (-t) and the progress meter as they appear on standard
// output when it is redirected.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tests/tolvane_testutil.h"

namespace {

const std::string kBlankLine = "\r" + std::string(34, ' ') + "\n";

TEST(Trace, OneLinePerWindowAndTheSameWindowsWhenDecrypting) {
  struct Case {
    std::vector<std::string> opts;  // for both passes
    bool old;
    bool headerless;
    int limit;
    const std::vector<HandWindow>* hand;  // the windows as worked out by hand
  } cases[] = {
      {{"-s31"}, false, false, 31, nullptr},
      {{"-n", "-s2"}, false, true, 2, nullptr},
      {{"-o"}, true, false, 5, nullptr},
      {{"-rf:noise"}, false, false, 5, &kHandWindows},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opts[0]);
    TempDir dir;
    const std::string plain = c.hand != nullptr ? "Hi" : pseudobytes(40, 50);
    const size_t n = plain.size();
    writefile(dir / "plain", plain);
    writefile(dir / "noise", handnoise(22));
    std::vector<std::string> args = {"e", "plain", "enc", "secret", "-t"};
    args.insert(args.end(), c.opts.begin(), c.opts.end());
    const ProgResult e = tolv(args, "", dir.path);
    ASSERT_EQ(e.status, 0);
    const auto enc = tracelines(e.out);
    ASSERT_EQ(enc.size(), c.old ? n : n + 4);
    const std::string file = readfile(dir / "enc");
    const size_t header = c.headerless ? 0 : 101;
    EXPECT_EQ(file.substr(header), tracebody(enc));
    for (size_t i = 0; i < enc.size(); ++i) {
      const TraceLine& t = enc[i];
      SCOPED_TRACE(t.text);
      EXPECT_TRUE(t.exact);
      EXPECT_LE(t.maxchnl, c.limit);
      std::set<std::pair<int, int>> channels;
      for (int k = 0; k < 8; ++k) {
        EXPECT_LE(t.chpos[k], t.maxchnl);
        EXPECT_TRUE(t.chbit[k] >= 0 && t.chbit[k] <= 7);
        channels.insert({t.chpos[k], t.chbit[k]});
      }
      EXPECT_EQ(channels.size(), 8u);
      // How far the plaintext has been read: the prefix reads nothing.
      EXPECT_EQ(t.pos, c.old ? i + 1 : (i < 4 ? 0 : i - 3));
      EXPECT_EQ(t.size, n);
      if (c.hand != nullptr) {
        const HandWindow& h = (*c.hand)[i];
        EXPECT_EQ(t.maxchnl, h.maxchnl);
        EXPECT_TRUE(std::equal(t.chpos, t.chpos + 8, h.pos)) << "channel positions";
        EXPECT_TRUE(std::equal(t.chbit, t.chbit + 8, h.bit)) << "channel bits";
        EXPECT_EQ(t.window, unhex(h.written));
      }
    }
    // No meter while tracing: the only carriage return is the closing one.
    EXPECT_EQ(std::count(e.out.begin(), e.out.end(), '\r'), 1);
    EXPECT_EQ(e.out.find('\xDB'), std::string::npos);

    // Decryption shows the same windows, and the offset behind each.
    for (const uint64_t padded : {uint64_t{0}, uint64_t{1000017}}) {
      SCOPED_TRACE(padded);
      // Padding an old file would only add windows of zeros.
      if (padded != 0 && c.old) continue;
      if (padded != 0) {
        ASSERT_EQ(truncate((dir / "enc").c_str(), static_cast<off_t>(padded)), 0);
      }
      args = {"d", "enc", "back", "secret", "-t"};
      args.insert(args.end(), c.opts.begin(), c.opts.end());
      const ProgResult d = tolv(args, "", dir.path);
      EXPECT_EQ(d.status, 0);
      const auto dec = tracelines(d.out);
      ASSERT_EQ(dec.size(), enc.size());
      uint64_t at = header;
      for (size_t i = 0; i < enc.size(); ++i) {
        SCOPED_TRACE(dec[i].text);
        EXPECT_TRUE(dec[i].exact);
        EXPECT_EQ(dec[i].maxchnl, enc[i].maxchnl);
        EXPECT_TRUE(std::equal(dec[i].chpos, dec[i].chpos + 8, enc[i].chpos));
        EXPECT_TRUE(std::equal(dec[i].chbit, dec[i].chbit + 8, enc[i].chbit));
        EXPECT_EQ(dec[i].window, enc[i].window);
        at += enc[i].window.size();
        EXPECT_EQ(dec[i].pos, at);
        EXPECT_EQ(dec[i].size, padded != 0 ? padded : file.size());
      }
      EXPECT_EQ(std::count(d.out.begin(), d.out.end(), '\r'), 1);
    }
  }
}

// One redraw as it must appear when standard output is not a terminal.
std::string meter(uint64_t pos, uint64_t total, char spin) {
  const uint64_t percent = pos * 100 / total;
  const size_t full = std::min<uint64_t>(21, percent / 5 + 1);
  char field[32];
  snprintf(field, sizeof field, " %3llu%% ", static_cast<unsigned long long>(percent));
  return "\r" + std::string(full, '\xDB') + std::string(21 - full, '\xB1') + field + spin + "\b";
}

// The meter is drawn at the start, in the 1st and 257th window (after the
// window's byte was read) and at the end when encrypting; at the start,
// after the 128th and 256th window and at the end when decrypting. The
// spinner starts at '-' and turns on with every redraw. With -s2 the
// windows' ends are known without the trace: the key schedule makes the
// first window 2 bytes for "secret" ((35 + 53 decimal) % 3 = 1, keymix 35
// hexadecimal), and every later one is 3. With 297 bytes the 128th window
// holds the step from 47 % to 48 %, so a redraw before it is read shows.
TEST(Meter, RedrawSequences) {
  TempDir dir;
  const size_t n = 297;
  writefile(dir / "plain", pseudobytes(n, 60));
  const ProgResult e = tolv({"e", "plain", "enc", "secret", "-s2"}, "", dir.path);
  ASSERT_EQ(e.status, 0);
  const uint64_t size = readfile(dir / "enc").size();
  auto end = [](uint64_t window) { return 101 + 2 + 3 * window; };
  ASSERT_EQ(size, end(n + 3));
  const std::string body = std::to_string(size - 101);
  const std::string expected = "Encrypting...\n" + meter(0, n, '-') + meter(0, n, '\\') + meter(253, n, '|') +
                               meter(n, n, '/') + "\n" + body + " random bytes used to encrypt this file.\n\n" +
                               body + " bytes written to encrypted file.\n" + kBlankLine;
  const size_t start = e.out.find("Encrypting...\n");
  ASSERT_NE(start, std::string::npos);
  EXPECT_TRUE(e.out.substr(start) == expected) << "meter of encryption differs";

  const ProgResult d = tolv({"d", "enc", "back", "secret"}, "", dir.path);
  ASSERT_EQ(d.status, 0);
  const std::string dexpected = "Decrypting...\n" + meter(101, size, '-') + meter(end(127), size, '\\') +
                                meter(end(255), size, '|') + meter(size, size, '/') + kBlankLine;
  EXPECT_TRUE(d.out.substr(d.out.find("Decrypting...\n")) == dexpected) << "meter of decryption differs";
}

}  // namespace
