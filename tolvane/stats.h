// Statistics of an encryption run (-v): the noise as drawn against the
// windows as written.
#pragma once

#include <cstdint>

inline constexpr int16_t STATS_RESET = -1;
inline constexpr int16_t STATS_REPORT = -2;
inline constexpr int16_t STREAM_IN = 0;
inline constexpr int16_t STREAM_OUT = 1;

struct StatsTally {
  float nvalues[2];
};

// Resets, reports (bitfixon is shown on the report) or feeds one value.
void noisestats(StatsTally& t, int16_t selector, int16_t value, bool bitfixon);
