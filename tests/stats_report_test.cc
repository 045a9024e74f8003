// The statistics report (-v): figures against a plain single-precision
// model of the tally fed in the same order, the whole text byte for byte,
// and its key pauses.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tolvane/stats.h"

namespace {

// The tally as plainly as it can be written: a float for every float
// field, one addition per step, each bit in turn; distances per value from
// the index of its previous occurrence.
struct Model {
  float nvalues[2] = {};
  float valuesum[2] = {};
  float squaresum[2] = {};
  float zerobits[2] = {};
  float onebits[2] = {};
  float bitones[2][8] = {};
  float bitzeros[2][8] = {};
  int64_t valcount[2][256] = {};
  int64_t valdistsum[2][256] = {};
  int64_t previous[2][256];
  int64_t fed[2] = {};
  float zerodistsum[2] = {};
  float onedistsum[2] = {};
  float zerodistn[2] = {};
  float onedistn[2] = {};
  int64_t onegap = 0;
  int64_t zerogap = 0;
  Model() {
    for (auto& stream : previous)
      for (auto& p : stream) p = -1;
  }
};

void modelfeed(Model& m, int s, int v) {
  m.valuesum[s] += static_cast<float>(v);
  m.squaresum[s] += static_cast<float>(v * v);
  for (int i = 0; i < 8; ++i) {
    if ((v >> i) & 1) {
      m.bitones[s][i] += 1;
      m.onebits[s] += 1;
      m.onedistsum[s] += static_cast<float>(m.onegap);
      m.onedistn[s] += 1;
      m.zerogap += 1;
      m.onegap = 0;
    } else {
      m.bitzeros[s][i] += 1;
      m.zerobits[s] += 1;
      m.zerodistsum[s] += static_cast<float>(m.zerogap);
      m.zerodistn[s] += 1;
      m.onegap += 1;
      m.zerogap = 0;
    }
  }
  m.valcount[s][v] += 1;
  m.valdistsum[s][v] += m.fed[s] - m.previous[s][v] - 1;
  m.previous[s][v] = m.fed[s];
  m.fed[s] += 1;
  m.nvalues[s] += 1;
}

void addf(std::string& out, const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  out += buf;
}

std::string modelreport(const Model& m, bool bitfix) {
  const std::string rule(63, '-');
  std::string r;
  for (int s = 0; s < 2; ++s) {
    const char* io = s == 0 ? "incoming" : "outgoing";
    r += "\n" + rule + "\n";
    r += s == 0 ? "        Statistical Incoming Random Number Report:\n"
                : "        Statistical Outgoming Random Number Report:\n";
    r += rule + "\n\n";
    if (s == 1) r += bitfix ? "Statistical bit fixing mode   : On\n" : "Statistical bit fixing mode   : Off\n";
    addf(r, "Number of %s values     : %f\n", io, m.nvalues[s]);
    addf(r, "Sum of %s values        : %f\n", io, m.valuesum[s]);
    addf(r, "Sum of squared %s values: %f\n", io, m.squaresum[s]);
    if (m.nvalues[s] != 0) {
      const float mean = m.valuesum[s] / m.nvalues[s];
      const float variance = m.squaresum[s] / m.nvalues[s] - mean * mean;
      addf(r, "Average %s value        : %f\n", io, mean);
      addf(r, "Variance of %s values   : %f\n", io, variance);
    }
    const float zd = m.zerodistn[s] != 0 ? m.zerodistsum[s] / m.zerodistn[s] : 0.0f;
    const float od = m.onedistn[s] != 0 ? m.onedistsum[s] / m.onedistn[s] : 0.0f;
    addf(r, "Ave dist bit=0 to next bit=0  : %f\n", zd);
    addf(r, "Ave dist bit=1 to next bit=1  : %f\n", od);
    addf(r, "Count of all bits set to zero : %f\n", m.zerobits[s]);
    addf(r, "Count of all bits set to one  : %f\n", m.onebits[s]);
    for (int i = 0; i < 8; ++i) addf(r, "Count of bit %d set to 0/1  : %f/%f\n", i, m.bitzeros[s][i], m.bitones[s][i]);
    r += "\n\n<MORE>\n";
  }
  r += "\n" + rule + "\n     Statistical Byte Value Distance / Frequency Report:\n" + rule + "\n\n";
  r += "Value         InCount InAveDist OutCount OutAveDist\n" + rule + "\n";
  for (int x = 0; x < 256; ++x) {
    const int64_t c0 = m.valcount[0][x];
    const int64_t c1 = m.valcount[1][x];
    addf(r, "%8d   %8ld %8ld %8ld %8ld\n", x, static_cast<long>(c0), static_cast<long>(c0 ? m.valdistsum[0][x] / c0 : 0),
         static_cast<long>(c1), static_cast<long>(c1 ? m.valdistsum[1][x] / c1 : 0));
    if ((x & 15) == 15) r += "<MORE>\n";
  }
  r += "\n";
  return r;
}

// The window lengths, from the channel trace's "[maxchnl]" lines; each
// line's bytes must be the next bytes of the output.
std::vector<size_t> tracewindows(const std::string& out, const std::string& written) {
  std::vector<size_t> widths;
  size_t pos = 0;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line[0] != '[' || line.find(" pos=") == std::string::npos) continue;
    const size_t width = std::strtoul(line.c_str() + 1, nullptr, 10) + 1;
    const std::string hex = line.substr(line.find(" :") + 2);
    EXPECT_EQ(hex.size(), 2 * width) << line;
    for (size_t k = 0; k < width && pos + k < written.size(); ++k) {
      const auto b = static_cast<unsigned>(std::strtoul(hex.substr(2 * k, 2).c_str(), nullptr, 16));
      EXPECT_EQ(b, static_cast<unsigned char>(written[pos + k])) << "window " << widths.size();
    }
    widths.push_back(width);
    pos += width;
  }
  return widths;
}

struct RunCase {
  const char* name;
  bool zeronoise;  // a noise file of zero bytes instead of random ones
  size_t plainsize;
  const char* size;
  bool bitfix;
  size_t firstwidth;  // worked out by hand from the key schedule
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class ReportRun : public ::testing::TestWithParam<RunCase> {};

// With a noise file and no header both streams are known: the incoming one
// is the noise file's start, the outgoing one the output. The trace gives
// the windows, so the model can be fed in the program's order. What it says
// of their lengths is checked without it: for "password" the key schedule
// gives keymix a7 ^ rotl('d', 2 places) ^ rotr('p', 1 place) = a7 ^ 91 ^ 38
// = 0e (hexadecimal), so the first window holds (14 + 53) % (limit + 1) + 1
// bytes; every later one holds 3 to limit + 1, exactly 3 with -s2.
TEST_P(ReportRun, MatchesModelByteForByte) {
  const RunCase& c = GetParam();
  TempDir dir;
  const std::string noise = c.zeronoise ? std::string(300000, '\0') : pseudobytes(1500000, 11);
  writefile(dir / "noise", noise);
  writefile(dir / "plain", pseudobytes(c.plainsize, 5));
  std::vector<std::string> args = {"e", dir / "plain", dir / "out", "password", "-n", "-rf:" + (dir / "noise"),
                                   "-v", "-t", c.size};
  if (c.bitfix) args.push_back("-b");
  const ProgResult r = runprog(tolvanepath(), args);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string written = readfile(dir / "out");
  const std::vector<size_t> widths = tracewindows(r.out, written);
  ASSERT_EQ(widths.size(), c.plainsize == 0 ? 0 : c.plainsize + 4);
  const size_t limit = std::strtoul(c.size + 2, nullptr, 10);
  for (size_t i = 0; i < widths.size(); ++i) {
    if (i == 0) {
      EXPECT_EQ(widths[i], c.firstwidth);
    } else {
      ASSERT_GE(widths[i], 3u) << "window " << i;
      ASSERT_LE(widths[i], limit + 1) << "window " << i;
    }
  }

  Model m;
  size_t pos = 0;
  for (size_t w : widths) {
    for (size_t k = 0; k < w; ++k) modelfeed(m, 0, static_cast<unsigned char>(noise[pos + k]));
    for (size_t k = 0; k < w; ++k) modelfeed(m, 1, static_cast<unsigned char>(written[pos + k]));
    pos += w;
  }
  ASSERT_EQ(pos, written.size());

  const std::string expected = "\n" + std::to_string(written.size()) + " bytes written to encrypted file.\n" +
                               modelreport(m, c.bitfix) + "\r" + std::string(34, ' ') + "\n";
  ASSERT_GE(r.out.size(), expected.size());
  EXPECT_EQ(r.out.substr(r.out.size() - expected.size()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ReportRun,
    ::testing::Values(
        // Past 2^24 in the sums of values and squares, so their rounding shows.
        RunCase{"RandomNoise", false, 30000, "-s9", false, 8},
        // No 1 bits come in: a zero divisor, and runs of 0 bits that only
        // the data bits break, carried between the streams.
        RunCase{"ZeroNoiseBitFix", true, 4000, "-s5", true, 2},
        RunCase{"WidestWindowsBitFix", false, 3000, "-s31", true, 4},
        RunCase{"NarrowestWindows", false, 3000, "-s2", false, 2},
        // No values at all: no mean or variance lines, distances of 0.
        RunCase{"EmptyInput", false, 0, "-s5", false, 0}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

// Where the pauses fall: the length of the text written before each.
FILE* greport = nullptr;
std::vector<long> gpauses;
void notepause() {
  fflush(greport);
  gpauses.push_back(ftell(greport));
}

// Past 2^24 values per stream the float counts stop growing and every sum
// rounds coarsely; runs of more than 32767 equal bits must not wrap the
// gap counters.
TEST(ReportTally, MatchesModelPastSinglePrecisionCounts) {
  auto tally = std::make_unique<StatsTally>();
  auto model = std::make_unique<Model>();
  noisestats(*tally, STATS_RESET, -1, false);
  uint32_t x = 2463534242u;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  int64_t fed = 0;
  int window = 0;
  uint8_t in[32];
  uint8_t out[32];
  while (fed < (int64_t{1} << 24) + 100000) {
    const int width = 1 + static_cast<int>(next() % 32);
    for (int k = 0; k < width; ++k) {
      const uint32_t r = next();
      // Long stretches of 0 and of 255 in both streams, the rest random.
      if (window >= 1000 && window < 3000) in[k] = 0;
      else if (window >= 3000 && window < 5000) in[k] = 255;
      else in[k] = static_cast<uint8_t>(r);
      out[k] = (window >= 1000 && window < 5000) ? in[k] : static_cast<uint8_t>(in[k] ^ (r >> 29 << ((r >> 8) & 7)));
    }
    for (int k = 0; k < width; ++k) {
      noisestats(*tally, STREAM_IN, in[k], false);
      modelfeed(*model, 0, in[k]);
    }
    for (int k = 0; k < width; ++k) {
      noisestats(*tally, STREAM_OUT, out[k], false);
      modelfeed(*model, 1, out[k]);
    }
    fed += width;
    ++window;
  }

  char* text = nullptr;
  size_t len = 0;
  greport = open_memstream(&text, &len);
  ASSERT_NE(greport, nullptr);
  gpauses.clear();
  statsreport(*tally, true, greport, notepause);
  fclose(greport);
  const std::string got(text, len);
  free(text);

  const std::string expected = modelreport(*model, true);
  EXPECT_EQ(got, expected);
  EXPECT_NE(expected.find("Number of incoming values     : 16777216.000000\n"), std::string::npos);
  // Every pause comes right after its "<MORE>" line: 2 between the pages
  // and 16 in the table.
  ASSERT_EQ(gpauses.size(), 18u);
  size_t from = 0;
  for (long at : gpauses) {
    const size_t more = expected.find("<MORE>\n", from);
    ASSERT_NE(more, std::string::npos);
    EXPECT_EQ(static_cast<size_t>(at), more + 7);
    from = more + 7;
  }
}

// On a terminal the report stops at each "<MORE>" until a key is pressed.
TEST(ReportTerminal, WaitsForAKeyAtEveryMore) {
  TempDir dir;
  writefile(dir / "plain", "a few bytes");
  PtySession s;
  ASSERT_TRUE(ptystart(s, tolvanepath(), {"e", dir / "plain", dir / "out", "password", "-n", "-v"}));
  size_t from = 0;
  for (int i = 0; i < 18; ++i) {
    ASSERT_TRUE(ptyexpect(s, "<MORE>", 10000, from)) << "pause " << i << "\n" << s.seen;
    from = s.seen.find("<MORE>", from) + 6;
    if (i == 0 || i == 17) {
      EXPECT_TRUE(ptyrunning(s, 300)) << "pause " << i;
      EXPECT_EQ(s.seen.find("<MORE>", from), std::string::npos) << "went on without a key at pause " << i;
    }
    ptysend(s, " ");
  }
  EXPECT_EQ(ptyfinish(s), 0);
  EXPECT_EQ(s.seen.find("<MORE>", from), std::string::npos);
}

}  // namespace
