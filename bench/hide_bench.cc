// One-step hiding's steps over an 8 MiB PCX picture whose data mixes runs
// and literal bytes as a photograph does: the measuring walk (salt and
// carriers), gathering a 64 KiB message's carrier stream, hiding it, and
// the key derivation on its own.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "hide/hide.h"

namespace {

constexpr size_t kPicture = 8u << 20;

const Cover& picture() {
  static Cover c;
  if (c.file.empty()) {
    c.file.assign(128, 0);
    c.file[0] = 0x0A;
    c.file[1] = 5;
    c.file[3] = 8;
    c.file[65] = 3;
    std::mt19937 rng(7);
    while (c.file.size() < kPicture) {
      const unsigned v = rng() & 0xFF;
      if (v >= 0xC0 || rng() % 4 == 0) {
        c.file.push_back(static_cast<uint8_t>(0xC1 + rng() % 8));
        c.file.push_back(static_cast<uint8_t>(v));
      } else {
        c.file.push_back(static_cast<uint8_t>(v));
      }
    }
    c.format = CoverFormat::pcx;
    opencover(c);
  }
  return c;
}

HideSetting setting(Cover& c) {
  CoverMeasure m;
  measurecover(c, &m, false);
  HideSetting s;
  s.carriers = m.sealed[1];
  uint8_t key[32] = {1, 2, 3};
  s.order = makeorder(key, s.carriers);
  return s;
}

void BM_MeasureCover(benchmark::State& state) {
  Cover c = picture();
  CoverMeasure m;
  for (auto _ : state) {
    measurecover(c, &m, true);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.file.size()));
}
BENCHMARK(BM_MeasureCover)->Unit(benchmark::kMillisecond);

void BM_GatherStream64K(benchmark::State& state) {
  Cover c = picture();
  const HideSetting s = setting(c);
  for (auto _ : state) benchmark::DoNotOptimize(gatherstream(c, s, (65536 + 44) * 6));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.file.size()));
}
BENCHMARK(BM_GatherStream64K)->Unit(benchmark::kMillisecond);

void BM_Hide64K(benchmark::State& state) {
  Cover c = picture();
  const HideSetting s = setting(c);
  const std::string data(65536 + 40, 'x');
  for (auto _ : state) {
    state.PauseTiming();
    Cover work = c;
    state.ResumeTiming();
    benchmark::DoNotOptimize(hidedata(work, s, "0123456789abcdef0123456789abcdef",
                                      reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.file.size()));
}
BENCHMARK(BM_Hide64K)->Unit(benchmark::kMillisecond);

void BM_KeyDerivation(benchmark::State& state) {
  const uint8_t salt[COVER_SALT_BYTES] = {};
  HideKeys keys;
  for (auto _ : state) benchmark::DoNotOptimize(hidekeys("a password", 10, salt, &keys));
}
BENCHMARK(BM_KeyDerivation)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
