// Cost of the statistics feed (-v) and of the bit fix (-b) per window.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "engine/bitfix.h"
#include "tolvane/stats.h"

namespace {

std::vector<uint8_t> noisebytes(size_t n) {
  std::mt19937 gen(12345);
  std::vector<uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<uint8_t>(gen());
  return bytes;
}

// Windows of 3 to 6 bytes, as at the default window size: each window's
// noise to the incoming stream, then a changed copy to the outgoing one.
void BM_StatsFeedWindows(benchmark::State& state) {
  const std::vector<uint8_t> noise = noisebytes(1 << 20);
  static StatsTally tally;
  noisestats(tally, STATS_RESET, -1, false);
  size_t pos = 0;
  int64_t fed = 0;
  for (auto _ : state) {
    const size_t width = 3 + (noise[pos] & 3);
    if (pos + width > noise.size()) pos = 0;
    for (size_t k = 0; k < width; ++k) noisestats(tally, STREAM_IN, noise[pos + k], false);
    for (size_t k = 0; k < width; ++k) noisestats(tally, STREAM_OUT, noise[pos + k] ^ (k == 1 ? 0x24 : 0), false);
    pos += width;
    fed += static_cast<int64_t>(2 * width);
  }
  benchmark::DoNotOptimize(tally.onedistsum[1]);
  state.SetItemsProcessed(fed);
}
BENCHMARK(BM_StatsFeedWindows);

int nextdraw(void* ctx) {
  auto* g = static_cast<std::minstd_rand*>(ctx);
  return static_cast<int>((*g)() & 0x7FFF);
}

// One window of the given maxchnl with every data bit changed.
void BM_BitfixWindow(benchmark::State& state) {
  const std::vector<uint8_t> noise = noisebytes(1 << 16);
  std::minstd_rand gen(7);
  const Rand15 rnd{nextdraw, &gen};
  CipherState cs{};
  cs.limitchnl = 31;
  cs.maxchnl = static_cast<int16_t>(state.range(0));
  for (int k = 0; k < 8; ++k) {
    cs.chnlmask[k] = static_cast<int16_t>(1 << k);
    cs.chnlpos[k] = static_cast<int16_t>((k * 5) % (cs.maxchnl + 1));
  }
  size_t pos = 0;
  for (auto _ : state) {
    const size_t width = static_cast<size_t>(cs.maxchnl) + 1;
    if (pos + width > noise.size()) pos = 0;
    memcpy(cs.noisecopy, &noise[pos], width);
    memcpy(cs.window, &noise[pos], width);
    for (int k = 0; k < 8; ++k) cs.window[cs.chnlpos[k]] ^= static_cast<uint8_t>(cs.chnlmask[k]);
    bitfix(cs, rnd);
    benchmark::DoNotOptimize(cs.window);
    pos += width;
  }
}
BENCHMARK(BM_BitfixWindow)->Arg(5)->Arg(31);

}  // namespace

BENCHMARK_MAIN();
