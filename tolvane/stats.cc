/*
 * Prints the -v report from a StatsTally and resets it. The report has three pages: the incoming
 * and outgoing stream pages, then a table of per-value counts and distances. pause is called after
 * each page and after every 16 table rows. Counts are held exactly as uint64 and passed through
 * countf when printed, so they show what a float counter would hold. statscontrol sends
 * STATS_REPORT to stdout with waitkey and does nothing for any selector other than the two control
 * codes.
 */
#include "tolvane/stats.h"

#include <bit>
#include <cstring>

#include "common/console.h"

namespace {

const char* const RULE = "---------------------------------------------------------------";

// A float that grows by one stops growing at 2^24.
float countf(uint64_t count) { return count >= 16777216u ? 16777216.0f : static_cast<float>(count); }

// A distance average; a zero divisor gives 0 so the report always completes.
float avgdist(float sum, uint64_t count) { return count == 0 ? 0.0f : sum / countf(count); }

void heading(FILE* out, const char* title) {
  fprintf(out, "\n%s\n%s\n%s\n\n", RULE, title, RULE);
}

void more(FILE* out, void (*pause)()) {
  fprintf(out, "<MORE>\n");
  fflush(out);
  pause();
}

// Lines common to both stream pages.
void streampage(FILE* out, const StatsTally& t, int s) {
  const char* dir = s == STREAM_IN ? "incoming" : "outgoing";
  // The per-bit counts come from the value histogram. For example, value 5 (binary 101) seen 3
  // times adds 3 to ones[0] and to ones[2], and adds 6 to onebits.
  uint64_t ones[8] = {};
  uint64_t onebits = 0;
  for (int v = 0; v < 256; ++v) {
    const uint64_t c = t.valcount[s][v];
    for (int i = 0; i < 8; ++i) {
      if ((v >> i) & 1) ones[i] += c;
    }
    onebits += c * static_cast<uint64_t>(std::popcount(static_cast<unsigned>(v)));
  }
  const uint64_t n = t.nvalues[s];
  // Each value carries 8 bits, so the zero bits are whatever the one bits leave of 8n.
  const uint64_t zerobits = 8 * n - onebits;

  const float nvalues = countf(n);
  fprintf(out, "Number of %s values     : %f\n", dir, static_cast<double>(nvalues));
  fprintf(out, "Sum of %s values        : %f\n", dir, static_cast<double>(t.valuesum[s]));
  fprintf(out, "Sum of squared %s values: %f\n", dir, static_cast<double>(t.squaresum[s]));
  // Mean and variance are skipped for an empty stream, where nvalues would be a zero divisor.
  if (n != 0) {
    // One rounding per operation, the mean rounded before it is squared.
    const float mean = t.valuesum[s] / nvalues;
    const float meansq = t.squaresum[s] / nvalues;
    const float square = mean * mean;
    // The variance is the mean of the squares minus the squared mean, both as floats.
    const float variance = meansq - square;
    fprintf(out, "Average %s value        : %f\n", dir, static_cast<double>(mean));
    fprintf(out, "Variance of %s values   : %f\n", dir, static_cast<double>(variance));
  }
  // Every bit counted adds one distance, so the bit counts are the divisors.
  fprintf(out, "Ave dist bit=0 to next bit=0  : %f\n", static_cast<double>(avgdist(t.zerodistsum[s], zerobits)));
  fprintf(out, "Ave dist bit=1 to next bit=1  : %f\n", static_cast<double>(avgdist(t.onedistsum[s], onebits)));
  fprintf(out, "Count of all bits set to zero : %f\n", static_cast<double>(countf(zerobits)));
  fprintf(out, "Count of all bits set to one  : %f\n", static_cast<double>(countf(onebits)));
  for (int i = 0; i < 8; ++i) {
    // Bit i is 0 in every value where it is not 1, so its zero count is n minus ones[i].
    fprintf(out, "Count of bit %d set to 0/1  : %f/%f\n", i, static_cast<double>(countf(n - ones[i])),
            static_cast<double>(countf(ones[i])));
  }
}

// Average number of values fed between a value's occurrences; 0 when it
// never occurred.
long avgvaldist(const StatsTally& t, int s, int v) {
  const uint64_t c = t.valcount[s][v];
  if (c == 0) return 0;
  // Take a value first seen as the 2nd value and again as the 5th: vallast is 5 and c is 2. The
  // gaps are 1 value before it and 2 between its occurrences, so the sum is 5 - 2 = 3, and 3 / 2
  // truncates to 1.
  return static_cast<long>((t.vallast[s][v] - c) / c);
}

}  // namespace

void statsreport(const StatsTally& t, bool bitfixon, FILE* out, void (*pause)()) {
  heading(out, "        Statistical Incoming Random Number Report:");
  streampage(out, t, STREAM_IN);
  fprintf(out, "\n\n");
  more(out, pause);

  heading(out, "        Statistical Outgoming Random Number Report:");
  fprintf(out, "Statistical bit fixing mode   : %s\n", bitfixon ? "On" : "Off");
  streampage(out, t, STREAM_OUT);
  fprintf(out, "\n\n");
  more(out, pause);

  heading(out, "     Statistical Byte Value Distance / Frequency Report:");
  fprintf(out, "Value         InCount InAveDist OutCount OutAveDist\n%s\n", RULE);
  for (int v = 0; v < 256; ++v) {
    // Row index 0 is STREAM_IN and index 1 is STREAM_OUT.
    fprintf(out, "%8d   %8ld %8ld %8ld %8ld\n", v, static_cast<long>(t.valcount[0][v]), avgvaldist(t, 0, v),
            static_cast<long>(t.valcount[1][v]), avgvaldist(t, 1, v));
    // The test holds at v = 15, 31, …, 255, so the table pauses 16 times.
    if ((v & 15) == 15) more(out, pause);
  }
  fprintf(out, "\n");
  fflush(out);
}

void statscontrol(StatsTally& t, int16_t selector, bool bitfixon) {
  if (selector == STATS_RESET) {
    // Zeroing also clears gaps and sets every vallast back to "none yet".
    memset(&t, 0, sizeof t);
  } else if (selector == STATS_REPORT) {
    statsreport(t, bitfixon, stdout, waitkey);
  }
}
