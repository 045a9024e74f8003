// Statistics of an encryption run (-v): the noise as drawn (the incoming
// stream) against the windows as written (the outgoing stream).
//
// The report's sums are single-precision floats rounded at every addition,
// so they are kept as floats and added to one value at a time. Everything
// that only ever grows by one is kept as an exact count instead: a float
// that grows by one equals min(count, 2^24), and the report converts.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>

inline constexpr int16_t STATS_RESET = -1;
inline constexpr int16_t STATS_REPORT = -2;
inline constexpr int16_t STREAM_IN = 0;
inline constexpr int16_t STREAM_OUT = 1;

struct StatsTally {
  // Rounded at every addition, in feeding order.
  float valuesum[2];
  float squaresum[2];
  float zerodistsum[2];
  float onedistsum[2];
  // onegap (0 bits since the last 1 bit) in the low 32 bits, zerogap (1
  // bits since the last 0 bit) in the high 32 bits, counted along the bits
  // of both streams in feeding order. One of the two is always 0, so both
  // are updated with one 64-bit step.
  uint64_t gaps;
  // Exact counts. The per-bit and per-position counts follow from valcount.
  uint64_t nvalues[2];
  uint64_t valcount[2][256];
  // For each value, nvalues just after its last occurrence (0: none yet).
  // The distances between a value's occurrences add up to its last index
  // minus the occurrences before it, so no per-value ages need sweeping.
  uint64_t vallast[2][256];
};

// What feeding one byte value does, bits taken from the least significant
// first, laid out so that the feed needs no branches.
struct alignas(64) FeedRow {
  float value;  // the value and its square, as the sums add them
  float square;
  // 0 bits between successive 1 bits, the non-zero ones in order, then 0s;
  // zerogaps likewise for 1 bits between 0 bits. Adding 0 leaves a float
  // as it is, so the gaps of 0 between adjacent equal bits are left out.
  float onegaps[3];
  float zerogaps[3];
  // With gaps as in StatsTally: (gaps & carry) + low holds the distances
  // of the value's first 1 bit (low half) and first 0 bit (high half), and
  // (gaps & keep) + rest is gaps after the value. A value without 1 bits
  // adds 0 and carries onegap on by 8; likewise without 0 bits.
  uint64_t carry;
  uint64_t low;
  uint64_t keep;
  uint64_t rest;
};

constexpr std::array<FeedRow, 256> makefeedrows() {
  std::array<FeedRow, 256> rows{};
  for (int v = 0; v < 256; ++v) {
    FeedRow& r = rows[v];
    r.value = static_cast<float>(v);
    r.square = static_cast<float>(v * v);
    int last[2] = {-1, -1};  // index of the last bit of each value so far
    int n[2] = {0, 0};
    uint64_t low[2] = {0, 0};
    for (int i = 0; i < 8; ++i) {
      const int b = (v >> i) & 1;
      if (last[b] < 0) {
        low[b] = static_cast<uint64_t>(i);
      } else if (i - last[b] - 1 > 0) {
        float* gaps = b == 1 ? r.onegaps : r.zerogaps;
        gaps[n[b]++] = static_cast<float>(i - last[b] - 1);
      }
      last[b] = i;
    }
    const uint64_t onecarry = last[1] < 0 ? 0 : 0xFFFFFFFFu;
    const uint64_t zerocarry = last[0] < 0 ? 0 : 0xFFFFFFFFu;
    r.carry = onecarry | zerocarry << 32;
    r.low = low[1] | low[0] << 32;
    r.keep = (onecarry ^ 0xFFFFFFFFu) | (zerocarry ^ 0xFFFFFFFFu) << 32;
    const uint64_t onerest = last[1] < 0 ? 8 : static_cast<uint64_t>(7 - last[1]);
    const uint64_t zerorest = last[0] < 0 ? 8 : static_cast<uint64_t>(7 - last[0]);
    r.rest = onerest | zerorest << 32;
  }
  return rows;
}

inline constexpr std::array<FeedRow, 256> FEEDROWS = makefeedrows();

// Feeds one value to stream s (STREAM_IN or STREAM_OUT). Every float
// addition rounds on its own, in the order the bits come.
[[gnu::always_inline]] inline void statsfeed(StatsTally& t, int s, uint8_t v) {
  const FeedRow& r = FEEDROWS[v];
  const uint64_t n = t.nvalues[s] + 1;
  t.nvalues[s] = n;
  t.valcount[s][v] += 1;
  t.vallast[s][v] = n;
  t.valuesum[s] += r.value;
  t.squaresum[s] += r.square;

  // Each 1 bit adds the 0 bits since the previous 1 bit, the first 1 bit
  // of the value also those carried in from earlier values; the same for
  // 0 bits.
  const uint64_t gaps = t.gaps;
  const uint64_t first = (gaps & r.carry) + r.low;
  t.gaps = (gaps & r.keep) + r.rest;
  float one = t.onedistsum[s];
  one += static_cast<float>(static_cast<uint32_t>(first));
  one += r.onegaps[0];
  one += r.onegaps[1];
  one += r.onegaps[2];
  t.onedistsum[s] = one;
  float zero = t.zerodistsum[s];
  zero += static_cast<float>(static_cast<uint32_t>(first >> 32));
  zero += r.zerogaps[0];
  zero += r.zerogaps[1];
  zero += r.zerogaps[2];
  t.zerodistsum[s] = zero;
}

// Prints the report on out; pause is called at every "<MORE>".
void statsreport(const StatsTally& t, bool bitfixon, FILE* out, void (*pause)());

// Resets the tally or prints the report on standard output, with key waits.
void statscontrol(StatsTally& t, int16_t selector, bool bitfixon);

// The one entry point: STATS_RESET, STATS_REPORT (bitfixon is shown on the
// report), or a value 0..255 fed to STREAM_IN or STREAM_OUT.
[[gnu::always_inline]] inline void noisestats(StatsTally& t, int16_t selector, int16_t value, bool bitfixon) {
  if (selector == STREAM_IN || selector == STREAM_OUT) {
    statsfeed(t, selector, static_cast<uint8_t>(value));
  } else {
    statscontrol(t, selector, bitfixon);
  }
}
