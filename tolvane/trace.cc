/*
 * When run.tflag is set, prints each window as one line: channel positions and bit numbers, input
 * progress, then the window bytes in hex.
 */
#include <cinttypes>

#include "tolvane/run.h"

namespace {

// Returns -1 unless mask is exactly one of the low eight bits.
int bitnumber(int16_t mask) {
  for (int b = 0; b < 8; ++b) {
    if (mask == (1 << b)) return b;
  }
  return -1;
}

}  // namespace

void tracewindow(const TolvaneRun& run) {
  if (!run.tflag) return;
  const CipherState& cs = run.cs;
  printf("[%d] ", cs.maxchnl);
  for (int i = 0; i < 8; ++i) printf("%d:%d ", cs.chnlpos[i], bitnumber(cs.chnlmask[i]));
  printf(" pos=%6" PRIu64 "/%-6" PRIu64 " :", run.inpos, run.insize);
  for (int j = 0; j <= cs.maxchnl; ++j) printf("%02x", cs.window[j]);
  putchar('\n');
}
